// Helpers the boot image's host tests share: .xz streams made by liblzma.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <vector>

namespace test_support {

using Bytes = std::vector<uint8_t>;

// An .xz stream of `data` with the given check: LZMA2 with a `dict`-byte
// dictionary, behind `first_filter` unless that is LZMA_VLI_UNKNOWN.
inline Bytes encode_xz(const Bytes &data, lzma_check check, lzma_vli first_filter = LZMA_VLI_UNKNOWN,
                       uint32_t dict = 1 << 16) {
    lzma_options_lzma lzma2{};
    lzma_lzma_preset(&lzma2, 6);
    lzma2.dict_size = dict;
    std::vector<lzma_filter> filters;
    if (first_filter != LZMA_VLI_UNKNOWN)
        filters.push_back({first_filter, nullptr});
    filters.push_back({LZMA_FILTER_LZMA2, &lzma2});
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    lzma_stream strm = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_stream_encoder(&strm, filters.data(), check), LZMA_OK);
    Bytes out(data.size() * 2 + 4096);
    strm.next_in = data.data();
    strm.avail_in = data.size();
    strm.next_out = out.data();
    strm.avail_out = out.size();
    EXPECT_EQ(lzma_code(&strm, LZMA_FINISH), LZMA_STREAM_END);
    out.resize(strm.total_out);
    lzma_end(&strm);
    return out;
}

}  // namespace test_support
