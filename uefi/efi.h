// The UEFI types the loader uses, written for the 32-bit ARM layout.
//
// Only the members that the loader (or the host-test firmware) calls carry
// real function types; every other member is a pointer-sized placeholder
// (EFI_UNUSED_MEMBER) that keeps the offsets right. Enumerations must be four
// bytes wide: build with -fno-short-enums.
//
// On the 64-bit host the same header describes the native layout (pointers
// of eight bytes); the layout checks that depend on the pointer size apply
// to the ARM build only. EFI_STATUS is 32 bits wide on both, so the status
// values and their error bit are the same everywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI

// Fixed-width types keep structure members the same size on the ARM target and on the host; only
// pointers and the two pointer-sized integers below differ.
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint64_t UINT64;
typedef int64_t INT64;
// Four bytes on the ARM target and eight on a 64-bit host. A size or key passed by address must be
// a real UINTN: the firmware writes the full width, so a pointer to a UINT32 would be overrun on
// the host.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef char CHAR8;
// The same type as the characters of u"..." literals, so these can be passed as names without a
// cast. wchar_t would not do, since it is often four bytes wide.
typedef char16_t CHAR16;
// A one-byte integer and not bool: firmware may store any non-zero value for true, so test against
// 0 and do not compare with 1.
typedef uint8_t BOOLEAN;
typedef void VOID;

// UEFI makes the status pointer-sized with the error flag in its top bit. On 32-bit ARM that
// equals this type; on a 64-bit host it only fits firmware functions that are built from this
// header.
typedef UINT32 EFI_STATUS;
// Handles and events are both plain void pointers, so the compiler does not notice when one is
// passed for the other, or when the address of a handle is passed for the handle.
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;
// Addresses are 64 bits wide even where pointers have 32. Check the upper half before turning one
// into a pointer, and convert pointers through uintptr_t on the way back.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINT64 EFI_LBA;

// A member whose function the loader never calls.
typedef void *EFI_UNUSED_MEMBER;

static_assert(sizeof(CHAR16) == 2, "CHAR16 is one UTF-16 unit");
static_assert(sizeof(EFI_STATUS) == 4, "EFI_STATUS is 32 bits wide");
// Some 32-bit ABIs align 64-bit members to 4. PhysicalStart in EFI_MEMORY_DESCRIPTOR would then
// sit at offset 4 instead of 8, and every later member would shift with it.
static_assert(alignof(UINT64) == 8, "64-bit members are 8-aligned");

// ---------------------------------------------------------------------------
// Status values

#define EFI_ERROR_BIT 0x80000000u
// Warnings do not count as errors: this is false for EFI_WARN_STALE_DATA (5) and true for
// EFI_BUFFER_TOO_SMALL (0x80000005). Code that compares with EFI_SUCCESS is stricter and rejects
// warnings too.
#define EFI_ERROR(status) (((status) & EFI_ERROR_BIT) != 0)
// Sets the top bit over the plain code: EFI_NOT_FOUND is 0x80000000 | 14 = 0x8000000E.
#define EFI_ERROR_CODE(n) ((EFI_STATUS)(EFI_ERROR_BIT | (n)))

#define EFI_SUCCESS ((EFI_STATUS)0)
// Warnings and errors number from 1 independently, so the low bits alone do not identify a status:
// 1 is this warning, 0x80000001 is EFI_LOAD_ERROR.
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)
#define EFI_WARN_FILE_SYSTEM ((EFI_STATUS)6)
#define EFI_WARN_RESET_REQUIRED ((EFI_STATUS)7)

#define EFI_LOAD_ERROR EFI_ERROR_CODE(1)
#define EFI_INVALID_PARAMETER EFI_ERROR_CODE(2)
#define EFI_UNSUPPORTED EFI_ERROR_CODE(3)
#define EFI_BAD_BUFFER_SIZE EFI_ERROR_CODE(4)
// The usual answer to a size query: the call has then stored the needed size in its size argument,
// and the caller repeats it with a larger buffer. The warning of similar name has code 4, not 5.
#define EFI_BUFFER_TOO_SMALL EFI_ERROR_CODE(5)
#define EFI_NOT_READY EFI_ERROR_CODE(6)
#define EFI_DEVICE_ERROR EFI_ERROR_CODE(7)
#define EFI_WRITE_PROTECTED EFI_ERROR_CODE(8)
#define EFI_OUT_OF_RESOURCES EFI_ERROR_CODE(9)
#define EFI_VOLUME_CORRUPTED EFI_ERROR_CODE(10)
#define EFI_VOLUME_FULL EFI_ERROR_CODE(11)
#define EFI_NO_MEDIA EFI_ERROR_CODE(12)
#define EFI_MEDIA_CHANGED EFI_ERROR_CODE(13)
// query_secure_boot_state treats this status from GetVariable as an answer, unlike other failures.
#define EFI_NOT_FOUND EFI_ERROR_CODE(14)
#define EFI_ACCESS_DENIED EFI_ERROR_CODE(15)
#define EFI_NO_RESPONSE EFI_ERROR_CODE(16)
#define EFI_NO_MAPPING EFI_ERROR_CODE(17)
#define EFI_TIMEOUT EFI_ERROR_CODE(18)
#define EFI_NOT_STARTED EFI_ERROR_CODE(19)
#define EFI_ALREADY_STARTED EFI_ERROR_CODE(20)
#define EFI_ABORTED EFI_ERROR_CODE(21)
#define EFI_ICMP_ERROR EFI_ERROR_CODE(22)
#define EFI_TFTP_ERROR EFI_ERROR_CODE(23)
#define EFI_PROTOCOL_ERROR EFI_ERROR_CODE(24)
#define EFI_INCOMPATIBLE_VERSION EFI_ERROR_CODE(25)
#define EFI_SECURITY_VIOLATION EFI_ERROR_CODE(26)
#define EFI_CRC_ERROR EFI_ERROR_CODE(27)
#define EFI_END_OF_MEDIA EFI_ERROR_CODE(28)
// The codes jump from 28 to 31 here. The numbers are part of the firmware interface, so the gap
// must not be closed.
#define EFI_END_OF_FILE EFI_ERROR_CODE(31)
#define EFI_INVALID_LANGUAGE EFI_ERROR_CODE(32)
#define EFI_COMPROMISED_DATA EFI_ERROR_CODE(33)
#define EFI_IP_ADDRESS_CONFLICT EFI_ERROR_CODE(34)
#define EFI_HTTP_ERROR EFI_ERROR_CODE(35)

// ---------------------------------------------------------------------------
// GUIDs

struct EFI_GUID {
    // The first three fields are integers in processor order, and Data4 is a plain byte string. On
    // a little-endian machine a Data1 of 0x5b1b31a1 therefore lies in memory as a1 31 1b 5b.
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
// The size allows a comparison of all 16 bytes, as there is no padding. The alignment of 4 matters
// where a GUID lies inside byte-aligned data such as a device path node.
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

// Takes the eight bytes of Data4 as separate arguments, in memory order.
#define TAVRO_GUID(d1, d2, d3, a, b, c, d, e, f, g, h) \
    EFI_GUID { d1, d2, d3, { a, b, c, d, e, f, g, h } }

// These constants are static, so each source file has its own copy and needs no GOT entry to reach
// it. The GOT holds link-time addresses, which are wrong when the loader runs elsewhere, so making
// them inline would change more than the number of copies.
static constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    TAVRO_GUID(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// The interface behind this GUID is an EFI_DEVICE_PATH_PROTOCOL, not an EFI_LOADED_IMAGE_PROTOCOL.
static constexpr EFI_GUID EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID =
    TAVRO_GUID(0xbc62157e, 0x3e33, 0x4fec, 0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf);
static constexpr EFI_GUID EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID =
    TAVRO_GUID(0x387477c1, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Differs from the text input GUID only in the last digit of Data1. A mix-up compiles, because
// interfaces are returned through VOID **, and then yields function pointers of the wrong kind.
static constexpr EFI_GUID EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID =
    TAVRO_GUID(0x387477c2, 0x69c7, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
static constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID =
    TAVRO_GUID(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
static constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID =
    TAVRO_GUID(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
static constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    TAVRO_GUID(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
static constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    TAVRO_GUID(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
// Names a kind of information for EFI_FILE_PROTOCOL's GetInfo and is not a protocol that a handle
// carries. It is one digit away from the device path GUID above.
static constexpr EFI_GUID EFI_FILE_INFO_ID =
    TAVRO_GUID(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
static constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID =
    TAVRO_GUID(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
static constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID =
    TAVRO_GUID(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
// This and the next two select an algorithm in EFI_RNG_PROTOCOL's GetRNG; they are not protocols
// to look up.
static constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW =
    TAVRO_GUID(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
static constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_HASH_256_GUID =
    TAVRO_GUID(0xa7af67cb, 0x603b, 0x4d42, 0xba, 0x21, 0x70, 0xbf, 0xb6, 0x29, 0x3f, 0x96);
static constexpr EFI_GUID EFI_RNG_ALGORITHM_SP800_90_CTR_256_GUID =
    TAVRO_GUID(0x44f0de6e, 0x4d8c, 0x4045, 0xa8, 0xc7, 0x4d, 0xd1, 0x68, 0x85, 0x6b, 0x9e);
static constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID =
    TAVRO_GUID(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
static constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID =
    TAVRO_GUID(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
static constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID =
    TAVRO_GUID(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
static constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    TAVRO_GUID(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
static constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID =
    TAVRO_GUID(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9);
// Looked up among the configuration tables by tree_from_config_table; the table it names is a
// flattened device tree with its own header.
static constexpr EFI_GUID EFI_DTB_TABLE_GUID =
    TAVRO_GUID(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0);
// The vendor GUID of the variables that UEFI itself defines, "SecureBoot" and "SetupMode" among
// them.
static constexpr EFI_GUID EFI_GLOBAL_VARIABLE =
    TAVRO_GUID(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
static constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID =
    TAVRO_GUID(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// The system's own GUIDs: configuration tables it publishes, the initrd
// provider's media path, and the variables it reads.
static constexpr EFI_GUID processor_state_table_guid =
    TAVRO_GUID(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2);
// Installing and withdrawing the display record must use this same value, since the firmware finds
// the entry to replace or remove by GUID.
static constexpr EFI_GUID display_info_table_guid =
    TAVRO_GUID(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95);
static constexpr EFI_GUID tpm_log_table_guid =
    TAVRO_GUID(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
// Appears as the Guid of a VENDOR_DEVICE_PATH node with type MEDIA_DEVICE_PATH and subtype
// MEDIA_VENDOR_DP.
static constexpr EFI_GUID TAVRO_EFI_INITRD_MEDIA_GUID =
    TAVRO_GUID(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
static constexpr EFI_GUID seed_table_guid =
    TAVRO_GUID(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
static constexpr EFI_GUID memreserve_config_table_guid =
    TAVRO_GUID(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2);
static constexpr EFI_GUID saved_memory_map_table_guid =
    TAVRO_GUID(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
// Belongs to "MokSBStateRT" alone; the two standard Secure Boot variables are read under
// EFI_GLOBAL_VARIABLE.
static constexpr EFI_GUID mok_state_vendor_guid =
    TAVRO_GUID(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

// ---------------------------------------------------------------------------
// Memory

enum EFI_MEMORY_TYPE {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    // Boot services code and data are free for the system once boot services have ended, unlike
    // the two runtime services types that follow.
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    // Kept until the system has read its tables and may reclaim it. The display record is
    // allocated with this type so that it outlives boot services.
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    // A bound and not a type. Firmware may also report numbers far above it for vendor-defined
    // types, so check the range before using a descriptor's Type as an index.
    EfiMaxMemoryType = 16,
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "UEFI enumerations are 32 bits: build with -fno-short-enums");

enum EFI_ALLOCATE_TYPE {
    // The type decides how AllocatePages reads *Memory on entry: ignored here, the highest
    // acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. On success
    // it holds the start of the range.
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,
    AllocateAddress = 2,
    MaxAllocateType = 3,
};
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "UEFI enumerations are 32 bits");

#define EFI_PAGE_SIZE 0x1000u
// Turning bytes into pages must round up: 0x200000 bytes are 512 pages, but 0x1001 bytes need 2.
// In the other direction, widen the page count to 64 bits before shifting.
#define EFI_PAGE_SHIFT 12
#define EFI_MEMORY_DESCRIPTOR_VERSION 1

// The cache bits state what a region supports, not how it is mapped, so several may be set at
// once: 0xF means UC, WC, WT and WB are all possible.
#define EFI_MEMORY_UC 0x0000000000000001ull
#define EFI_MEMORY_WC 0x0000000000000002ull
#define EFI_MEMORY_WT 0x0000000000000004ull
#define EFI_MEMORY_WB 0x0000000000000008ull
#define EFI_MEMORY_UCE 0x0000000000000010ull
#define EFI_MEMORY_WP 0x0000000000001000ull
// RP, XP and RO forbid reading, execution and writing respectively; a set bit takes a right away.
#define EFI_MEMORY_RP 0x0000000000002000ull
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_NV 0x0000000000008000ull
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
#define EFI_MEMORY_SP 0x0000000000040000ull
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ull
// Marks regions that runtime services still need after boot services end, and which therefore need
// a virtual address. It is bit 63, so a mask cut to 32 bits loses it.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

// Walk a memory map by the descriptor size that GetMemoryMap reports,
// never by sizeof: the firmware's descriptors may be larger.
struct EFI_MEMORY_DESCRIPTOR {
    // A plain integer and not EFI_MEMORY_TYPE, so values outside the enumeration can be held. Four
    // bytes of padding follow it.
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    // Meant for the system to fill in before SetVirtualAddressMap; PhysicalStart is the address to
    // use until then.
    EFI_VIRTUAL_ADDRESS VirtualStart;
    // Counts 4 KiB pages and not bytes. The end of a region is PhysicalStart + (NumberOfPages <<
    // EFI_PAGE_SHIFT), computed in 64 bits.
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
// 4 bytes of Type, 4 of padding and four 64-bit members: 40.
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR size");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "VirtualStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "Attribute");

// ---------------------------------------------------------------------------
// Tables

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull

// Opens the system, boot services and runtime services tables. HeaderSize is the length of the
// whole table and not of these 24 bytes, and CRC32 covers that length with the CRC field itself
// taken as 0.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER size");

// The GUID alone tells what VendorTable points to; the entry carries no length, so a reader has to
// take the size from the table's own contents. An entry is 20 bytes on ARM and 24 on a 64-bit
// host.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    VOID *VendorTable;
};

// Runtime-properties table (a configuration table), packed.
#define EFI_RT_PROPERTIES_TABLE_VERSION 0x1
// Bit numbers do not follow the order of EFI_RUNTIME_SERVICES: SetVirtualAddressMap is the fifth
// function there but has bit 7, while GetVariable is the seventh and has bit 4.
#define EFI_RT_SUPPORTED_GET_VARIABLE 0x0010u
#define EFI_RT_SUPPORTED_SET_VARIABLE 0x0040u
#define EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP 0x0080u
// Fourteen bits, one for each runtime function. It is also the mask to assume when the firmware
// publishes no such table.
#define EFI_RT_SUPPORTED_ALL 0x3fffu

struct __attribute__((packed)) EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "EFI_RT_PROPERTIES_TABLE size");

// ---------------------------------------------------------------------------
// Device paths: byte-aligned nodes, read byte by byte.

struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    // Little-endian, low byte first, and it covers this header as well as the data: {0x14, 0x00}
    // is a node of 20 bytes. The next node starts that many bytes further on, so a length below 4
    // is malformed and would stall a walk.
    UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

#define HARDWARE_DEVICE_PATH 0x01
// Subtypes have a meaning only together with their type. The value 0x04 is a vendor node under the
// hardware type and a file path under the media type, and it is also the number of the media type,
// so test both bytes.
#define HW_VENDOR_DP 0x04
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define END_DEVICE_PATH_TYPE 0x7f
// This subtype ends the whole path; 0x01 only ends one instance, with another following it.
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

// The members have no gap either way. Packing lowers the alignment to 1, so the compiler reads
// Guid correctly from a node at an odd address; a plain EFI_GUID pointer to that field loses this
// property.
struct __attribute__((packed)) VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20, "vendor node");

// Neither function takes the interface as an argument.
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_NODE)(const CHAR16 *TextDeviceNode);
typedef EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *EFI_DEVICE_PATH_FROM_TEXT_PATH)(const CHAR16 *TextDevicePath);

// Both functions return a node or path from pool that the caller frees with FreePool, or null when
// there is not enough memory.
struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_FROM_TEXT_NODE ConvertTextToDeviceNode;
    EFI_DEVICE_PATH_FROM_TEXT_PATH ConvertTextToDevicePath;
};

// ---------------------------------------------------------------------------
// Console

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TEXT_RESET)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// String is not const, so a constant text needs a cast or a copy. It must be NUL-terminated
// UTF-16, and a new line takes both "\r" and "\n".
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, CHAR16 *String);

struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};
// Five 32-bit members and one byte make 21, padded to 24.
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "SIMPLE_TEXT_OUTPUT_MODE size");

// The order of the members is the interface: OutputString is called through the second pointer.
// Mode belongs to the firmware, which updates it as text is written, so it is there to be read.
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_TEXT_RESET Reset;
    EFI_TEXT_STRING OutputString;
    EFI_UNUSED_MEMBER TestString;
    EFI_UNUSED_MEMBER QueryMode;
    EFI_UNUSED_MEMBER SetMode;
    EFI_UNUSED_MEMBER SetAttribute;
    EFI_UNUSED_MEMBER ClearScreen;
    EFI_UNUSED_MEMBER SetCursorPosition;
    EFI_UNUSED_MEMBER EnableCursor;
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// A key without a character, such as an arrow, has UnicodeChar 0 and a ScanCode; an ordinary
// character has ScanCode 0.
struct EFI_INPUT_KEY {
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY size");

// The interfaces are declared ahead because their function types take a pointer to the structure
// that holds them.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Does not wait: with no key pending it returns EFI_NOT_READY. To wait, pass WaitForKey to
// WaitForEvent first.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_INPUT_RESET Reset;
    EFI_INPUT_READ_KEY ReadKeyStroke;
    EFI_EVENT WaitForKey;
};

// ---------------------------------------------------------------------------
// Events and timers

#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// Contains the EVT_NOTIFY_SIGNAL bit (0x200) plus a number in the low bits. Such event types are
// whole values to compare for equality; a test with & would also match a plain signal event.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// Higher numbers are more urgent: a notification function runs at its own level and interrupts
// code at a lower one.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

enum EFI_TIMER_DELAY {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};
static_assert(sizeof(EFI_TIMER_DELAY) == 4, "UEFI enumerations are 32 bits");

// Chooses which arguments of LocateHandle count: AllHandles ignores both the protocol and the
// search key, ByRegisterNotify uses the key, ByProtocol uses the protocol.
enum EFI_LOCATE_SEARCH_TYPE {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4, "UEFI enumerations are 32 bits");

// Context is the pointer given to CreateEvent, so what it points to must live as long as the event
// does.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// ---------------------------------------------------------------------------
// Boot services

typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
// Pages must be the count of the allocation being freed or a part of it. The range is not
// remembered for the caller, so address and size have to be kept together.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is the buffer's size on entry and the map's size on return, also with
// EFI_BUFFER_TOO_SMALL. Allocating a buffer of just that size can itself add descriptors, so leave
// room for a few more. MapKey identifies this state of the map for ExitBootServices.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap, UINTN *MapKey,
                                               UINTN *DescriptorSize, UINT32 *DescriptorVersion);
// Buffer is the address of a pointer, which is why create_display_info_table casts the address of
// its typed pointer to VOID **. The memory is 8-aligned and not cleared.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts units of 100 ns, so one second is 10000000; Stall counts microseconds
// instead.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Blocks until one of the events is signalled and stores its position in the array in *Index.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// The interface stays the property of the handle's driver; the caller uses the pointer but does
// not free it.
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// BufferSize is in bytes in both directions. On ARM a returned 12 means three handles; divide by
// sizeof(EFI_HANDLE) to get the count.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// Moves *DevicePath on to the part that the found handle does not cover. Pass a copy of the
// pointer when the start of the path is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// Stores the pointer and not a copy, so the table must stay allocated while it is installed.
// Installing a known GUID replaces its entry, and a null Table removes it.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// Refuses a MapKey that is no longer current with EFI_INVALID_PARAMETER. Any allocation or free
// after GetMemoryMap can cause that, and the remedy is to fetch the map again and retry with the
// new key.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// A null driver handle disconnects all drivers from the controller, and a null child handle all of
// its children.
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// Returns the first instance found, whichever handle it sits on. Where several devices may offer
// the protocol, LocateHandle lists them all.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// Position is all that identifies a function here, so no member may be dropped or moved, not even
// an unused one. On ARM the pointers start at 24, and AllocatePages, the third, lies at 24 + 2 * 4
// = 32.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_UNUSED_MEMBER RaiseTPL;
    EFI_UNUSED_MEMBER RestoreTPL;
    EFI_ALLOCATE_PAGES AllocatePages;
    EFI_FREE_PAGES FreePages;
    EFI_GET_MEMORY_MAP GetMemoryMap;
    EFI_ALLOCATE_POOL AllocatePool;
    EFI_FREE_POOL FreePool;
    EFI_CREATE_EVENT CreateEvent;
    EFI_SET_TIMER SetTimer;
    EFI_WAIT_FOR_EVENT WaitForEvent;
    EFI_UNUSED_MEMBER SignalEvent;
    EFI_CLOSE_EVENT CloseEvent;
    EFI_UNUSED_MEMBER CheckEvent;
    EFI_UNUSED_MEMBER InstallProtocolInterface;
    EFI_UNUSED_MEMBER ReinstallProtocolInterface;
    EFI_UNUSED_MEMBER UninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL HandleProtocol;
    // Not a function but a slot that the standard keeps empty; without it, LocateHandle and the
    // members behind it would be called through the wrong pointers.
    EFI_UNUSED_MEMBER Reserved;
    EFI_UNUSED_MEMBER RegisterProtocolNotify;
    EFI_LOCATE_HANDLE LocateHandle;
    EFI_LOCATE_DEVICE_PATH LocateDevicePath;
    EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
    EFI_UNUSED_MEMBER LoadImage;
    EFI_UNUSED_MEMBER StartImage;
    EFI_UNUSED_MEMBER Exit;
    EFI_UNUSED_MEMBER UnloadImage;
    // After this succeeds the other members may no longer be called, which includes freeing pool
    // and pages and writing to the console.
    EFI_EXIT_BOOT_SERVICES ExitBootServices;
    EFI_UNUSED_MEMBER GetNextMonotonicCount;
    EFI_STALL Stall;
    EFI_UNUSED_MEMBER SetWatchdogTimer;
    EFI_UNUSED_MEMBER ConnectController;
    EFI_DISCONNECT_CONTROLLER DisconnectController;
    EFI_UNUSED_MEMBER OpenProtocol;
    EFI_UNUSED_MEMBER CloseProtocol;
    EFI_UNUSED_MEMBER OpenProtocolInformation;
    EFI_UNUSED_MEMBER ProtocolsPerHandle;
    EFI_UNUSED_MEMBER LocateHandleBuffer;
    EFI_LOCATE_PROTOCOL LocateProtocol;
    EFI_UNUSED_MEMBER InstallMultipleProtocolInterfaces;
    EFI_UNUSED_MEMBER UninstallMultipleProtocolInterfaces;
    EFI_UNUSED_MEMBER CalculateCrc32;
    EFI_UNUSED_MEMBER CopyMem;
    EFI_UNUSED_MEMBER SetMem;
    EFI_UNUSED_MEMBER CreateEventEx;
};

// ---------------------------------------------------------------------------
// Runtime services

#define EFI_VARIABLE_NON_VOLATILE 0x01u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x02u
// Runtime access is valid only together with boot service access. query_secure_boot_state looks at
// the non-volatile bit alone.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x04u

// Works once, after boot services have ended. The map is walked by DescriptorSize, so pass the
// value from GetMemoryMap and keep that spacing when building the array.
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
// DataSize is the room on entry and the variable's size on return. Attributes may be null when the
// caller has no use for them, as in two of the reads of query_secure_boot_state.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// A DataSize of 0 deletes the variable unless an append was requested.
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);

// Unlike boot services, this table remains usable after ExitBootServices, within the limits of the
// runtime-properties table. On ARM it is 24 + 14 * 4 = 80 bytes.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;
    EFI_UNUSED_MEMBER GetTime;
    EFI_UNUSED_MEMBER SetTime;
    EFI_UNUSED_MEMBER GetWakeupTime;
    EFI_UNUSED_MEMBER SetWakeupTime;
    EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
    EFI_UNUSED_MEMBER ConvertPointer;
    EFI_GET_VARIABLE GetVariable;
    EFI_UNUSED_MEMBER GetNextVariableName;
    EFI_SET_VARIABLE SetVariable;
    EFI_UNUSED_MEMBER GetNextHighMonotonicCount;
    EFI_UNUSED_MEMBER ResetSystem;
    EFI_UNUSED_MEMBER UpdateCapsule;
    EFI_UNUSED_MEMBER QueryCapsuleCapabilities;
    EFI_UNUSED_MEMBER QueryVariableInfo;
};

// ---------------------------------------------------------------------------
// System table

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    // On a 64-bit host four bytes of padding follow, while on ARM the next handle comes directly
    // after at offset 32.
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    // No longer usable once ExitBootServices has succeeded.
    EFI_BOOT_SERVICES *BootServices;
    // Count and array belong together, and installing a table can change both, so read them afresh
    // instead of keeping copies.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// ---------------------------------------------------------------------------
// Loaded image

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    VOID *Reserved;
    // Bytes and not characters: a command line of 10 UTF-16 units has size 20. Do not rely on a
    // terminating NUL in LoadOptions; this size is the limit.
    UINT32 LoadOptionsSize;
    VOID *LoadOptions;
    VOID *ImageBase;
    // Needs 8-byte alignment, so on ARM four bytes of padding separate it from ImageBase at 32 and
    // it lies at 40.
    UINT64 ImageSize;
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    EFI_UNUSED_MEMBER Unload;
};

// ---------------------------------------------------------------------------
// Graphics output

enum EFI_GRAPHICS_PIXEL_FORMAT {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    // The names list the colours from the lowest byte up. Here blue is byte 0 and red byte 2,
    // matching the shifts 0 and 16 that fill_display_info_record stores.
    PixelBlueGreenRedReserved8BitPerColor = 1,
    // The only format for which PixelInformation has a meaning.
    PixelBitMask = 2,
    // Such a mode has no linear frame buffer to draw into. Its value 3 lies above
    // PIXEL_FORMAT_USABLE_MAX, so pixel_format_usable rejects it.
    PixelBltOnly = 3,
    PixelFormatMax = 4,
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "UEFI enumerations are 32 bits");

struct EFI_PIXEL_BITMASK {
    UINT32 RedMask;
    UINT32 GreenMask;
    UINT32 BlueMask;
    UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "EFI_PIXEL_BITMASK size");

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
    UINT32 Version;
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
    // Read it through pixel_format_of: a firmware value outside the enumeration must not be loaded
    // as the enumeration type.
    EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
    EFI_PIXEL_BITMASK PixelInformation;
    // May exceed HorizontalResolution, as lines can be padded. With 1366 visible pixels, 1376 per
    // scan line and 4 bytes each, the next line starts 5504 bytes on, not 5464.
    UINT32 PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information size");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16, "PixelInformation");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "PixelsPerScanLine");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
    UINT32 MaxMode;
    // Mode numbers run from 0 to MaxMode - 1.
    UINT32 Mode;
    // Describes the mode in force, so values read before SetMode are out of date after it; the
    // same goes for the frame buffer's base and size.
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
    UINTN SizeOfInfo;
    EFI_PHYSICAL_ADDRESS FrameBufferBase;
    UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;

// The information block comes from pool; the caller frees it with FreePool.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                    UINT32 ModeNumber, UINTN *SizeOfInfo,
                                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
// Switching the mode also clears the visible screen to black.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
    EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
    EFI_UNUSED_MEMBER Blt;
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};

// ---------------------------------------------------------------------------
// Files

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    // Minutes relative to UTC from -1440 to 1440, or 2047 when the zone is not specified.
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME size");

#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Valid only combined with both read and write. It is bit 63, so an open mode has to stay 64 bits
// wide.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull

// GetInfo(EFI_FILE_INFO_ID) fills the fixed part and the NUL-terminated name.
struct EFI_FILE_INFO {
    // The length of this record including the name; the length of the file's contents is FileSize.
    UINT64 Size;
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    // Not counted by sizeof. For a five-character name a buffer needs 80 + (5 + 1) * 2 = 92 bytes,
    // with the NUL included.
    CHAR16 FileName[];
};
#define SIZE_OF_EFI_FILE_INFO 80
static_assert(sizeof(EFI_FILE_INFO) == SIZE_OF_EFI_FILE_INFO, "EFI_FILE_INFO fixed part");
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "FileSize");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "Attribute");

#define EFI_FILE_PROTOCOL_REVISION 0x00010000ull
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION 0x00010000ull

struct EFI_FILE_PROTOCOL;

// FileName is taken relative to This, which may be the volume's root or another directory, and
// uses backslashes between its parts. The new handle needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// BufferSize returns the number of bytes delivered. At the end of a file that is 0 with
// EFI_SUCCESS, so a read loop must watch the size and not only the status.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
// With too small a buffer it returns EFI_BUFFER_TOO_SMALL and the needed size, which depends on
// the length of the file name.
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    EFI_FILE_OPEN Open;
    EFI_FILE_CLOSE Close;
    EFI_UNUSED_MEMBER Delete;
    EFI_FILE_READ Read;
    EFI_UNUSED_MEMBER Write;
    EFI_UNUSED_MEMBER GetPosition;
    EFI_UNUSED_MEMBER SetPosition;
    EFI_FILE_GET_INFO GetInfo;
    EFI_UNUSED_MEMBER SetInfo;
    EFI_UNUSED_MEMBER Flush;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;

// Root is an open file handle like any other, and the caller closes it.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                         EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};

// ---------------------------------------------------------------------------
// LoadFile2

struct EFI_LOAD_FILE2_PROTOCOL;

// Called twice as a rule: a null Buffer brings EFI_BUFFER_TOO_SMALL and the size, then the second
// call loads the data. BootPolicy must be false for this protocol.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
    EFI_LOAD_FILE2 LoadFile;
};

// ---------------------------------------------------------------------------
// Random numbers

typedef EFI_GUID EFI_RNG_ALGORITHM;

struct EFI_RNG_PROTOCOL;

// The list size is in bytes; divide it by the 16 bytes of a GUID to get the number of algorithms.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// A null RNGAlgorithm asks for the firmware's default. A failure must be checked for, as the
// buffer then holds no random data.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
    EFI_RNG_GET_INFO GetInfo;
    EFI_RNG_GET_RNG GetRNG;
};

// ---------------------------------------------------------------------------
// TCG2 (TPM 2.0)

#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
// The formats are single bits so that SupportedEventLogs can combine them, but GetEventLog takes
// one format at a time.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u
#define EFI_TCG2_EVENT_HEADER_VERSION 1
// The measurement goes into the PCR without an entry in the event log.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
#define EFI_TCG2_FINAL_EVENTS_TABLE_VERSION 1

#define EV_NO_ACTION 0x00000003u
#define EV_EVENT_TAG 0x00000006u

// Algorithm numbers as they appear in log digests. They are not the bits of HashAlgorithmBitmap:
// SHA-256 is 0x000b here but bit 0x2 there.
#define TPM_ALG_SHA1 0x0004
#define TPM_ALG_SHA256 0x000b
#define TPM_ALG_SHA384 0x000c
#define TPM_ALG_SHA512 0x000d
#define TPM_ALG_SM3_256 0x0012

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    // The caller sets this to the size of the structure before GetCapability, which tells the
    // firmware how much it may fill in.
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    UINT32 SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    UINT32 ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36, "TCG2 capability size");

struct __attribute__((packed)) EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
};
// 4 + 2 + 4 + 4 = 14. Without packing, PCRIndex would move to offset 8 and the header would grow
// to 16.
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14, "TCG2 event header size");

struct __attribute__((packed)) EFI_TCG2_EVENT {
    // The length of the whole event with this field, the header and the data: 10 bytes of data
    // give 18 + 10 = 28. HeaderSize in the header covers only its own 14 bytes.
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
};
static_assert(offsetof(EFI_TCG2_EVENT, Event) == 18, "TCG2 event data offset");

// SHA-1 log entry; also the first entry of a crypto-agile log.
struct __attribute__((packed)) TCG_PCR_EVENT {
    UINT32 PCRIndex;
    UINT32 EventType;
    UINT8 Digest[20];
    // The next entry starts 32 + EventSize bytes after the start of this one.
    UINT32 EventSize;
    UINT8 Event[];
};
static_assert(sizeof(TCG_PCR_EVENT) == 32, "TCG_PCR_EVENT header size");

// Crypto-agile log entry header; the digests follow with their real sizes,
// then a 32-bit event size and the event data.
struct __attribute__((packed)) TCG_PCR_EVENT2_HEAD {
    UINT32 PCRIndex;
    UINT32 EventType;
    // Each digest is a 16-bit algorithm number followed by its hash. With one SHA-256 digest and 8
    // bytes of event data, the entry takes 12 + 2 + 32 + 4 + 8 = 58 bytes.
    UINT32 DigestCount;
};
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12, "TCG_PCR_EVENT2 head size");

struct __attribute__((packed)) TCG_EfiSpecIDEventStruct {
    UINT8 signature[16];
    UINT32 platformClass;
    UINT8 specVersionMinor;
    UINT8 specVersionMajor;
    UINT8 specErrata;
    UINT8 uintnSize;
    // As many pairs of a 16-bit algorithm number and a 16-bit digest size follow the fixed part.
    // They give the sizes needed to step over the digests of later entries.
    UINT32 numberOfAlgorithms;
};
static_assert(sizeof(TCG_EfiSpecIDEventStruct) == 28, "Spec ID event fixed part");

// The content of an EV_EVENT_TAG event. taggedEventDataSize excludes these 8 bytes, so the event
// data is 8 + taggedEventDataSize long.
struct __attribute__((packed)) TCG_PCClientTaggedEvent {
    UINT32 taggedEventID;
    UINT32 taggedEventDataSize;
    UINT8 taggedEventData[];
};
static_assert(sizeof(TCG_PCClientTaggedEvent) == 8, "tagged event header size");

// The events follow directly as crypto-agile entries. The header has their number but no length in
// bytes, so the end is found only by walking them.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
    UINT64 Version;
    UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "final events table header");

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
                                                    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// EventLogLastEntry is the start of the last entry and not the end of the log; the size of that
// entry must be added to get the log's length.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, UINT32 EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);
// DataToHash is an address in a 64-bit integer, so convert a pointer through uintptr_t; a direct
// cast from a 32-bit pointer may extend the sign.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
                                                           EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                                           EFI_TCG2_EVENT *EfiTcgEvent);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    EFI_TCG2_GET_EVENT_LOG GetEventLog;
    EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
    EFI_UNUSED_MEMBER SubmitCommand;
    EFI_UNUSED_MEMBER GetActivePcrBanks;
    EFI_UNUSED_MEMBER SetActivePcrBanks;
    EFI_UNUSED_MEMBER GetResultOfSetActivePcrBanks;
};

// ---------------------------------------------------------------------------
// PCI I/O

enum EFI_PCI_IO_PROTOCOL_WIDTH {
    // For these four values the width in bytes is 1 shifted left by the value: 2 stands for 4
    // bytes. Count in a configuration access is in such units and not in bytes.
    EfiPciIoWidthUint8 = 0,
    EfiPciIoWidthUint16 = 1,
    EfiPciIoWidthUint32 = 2,
    EfiPciIoWidthUint64 = 3,
    EfiPciIoWidthMaximum = 12,
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4, "UEFI enumerations are 32 bits");

struct EFI_PCI_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                             UINTN *BusNumber, UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);

// Two unused pointers, but they must stay a pair: Mem and Io together take 16 bytes on ARM, which
// puts Pci at 8 + 16 = 24.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
    EFI_UNUSED_MEMBER Read;
    EFI_UNUSED_MEMBER Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
    EFI_PCI_IO_PROTOCOL_CONFIG Read;
    EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
    EFI_UNUSED_MEMBER PollMem;
    EFI_UNUSED_MEMBER PollIo;
    EFI_PCI_IO_PROTOCOL_ACCESS Mem;
    EFI_PCI_IO_PROTOCOL_ACCESS Io;
    EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
    EFI_UNUSED_MEMBER CopyMem;
    EFI_UNUSED_MEMBER Map;
    EFI_UNUSED_MEMBER Unmap;
    EFI_UNUSED_MEMBER AllocateBuffer;
    EFI_UNUSED_MEMBER FreeBuffer;
    EFI_UNUSED_MEMBER Flush;
    EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
    EFI_UNUSED_MEMBER Attributes;
    EFI_UNUSED_MEMBER GetBarAttributes;
    EFI_UNUSED_MEMBER SetBarAttributes;
    UINT64 RomSize;
    VOID *RomImage;
};

// ---------------------------------------------------------------------------
// Memory attributes

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 *Attributes);
// Adds the given attributes and leaves others as they are. Making a range read-only and executable
// therefore takes two calls: set RO here and clear XP with ClearMemoryAttributes.
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                      UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                        UINT64 Attributes);

// Base address and length must be multiples of the page size in all three calls.
struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};

// ---------------------------------------------------------------------------
// Layout of the 32-bit ARM target.

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(EFI_SYSTEM_TABLE) == 72, "EFI_SYSTEM_TABLE size");
// 24 bytes of header and three 4-byte members before it: 24 + 12 = 36.
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 36, "ConIn");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 44, "ConOut");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 56, "RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 60, "BootServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 64, "NumberOfTableEntries");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 68, "ConfigurationTable");
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE size");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable");

static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES size");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "AllocatePages");
static_assert(offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 40, "GetMemoryMap");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "AllocatePool");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "CreateEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "CloseEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "HandleProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "LocateHandle");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "InstallConfigurationTable");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "ExitBootServices");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "Stall");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "DisconnectController");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 168, "LocateHandleBuffer");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "LocateProtocol");
// The last of 44 pointers, at 24 + 43 * 4 = 196. This and the table size of 200 catch a member
// lost or added anywhere before them.
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 196, "CreateEventEx");

static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES size");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "SetVirtualAddressMap");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "GetVariable");
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 56, "SetVariable");

static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "text output size");
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "OutputString");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "text input size");
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "WaitForKey");

static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "loaded image size");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "DeviceHandle");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "LoadOptionsSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "LoadOptions");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "ImageBase");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "ImageSize");
// The pointer ends at 60, and the 8-byte alignment that ImageSize demands pads the structure to
// 64.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "Unload");

static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16, "GOP size");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "GOP mode size");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "FrameBufferBase");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "FrameBufferSize");

static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 8, "device-path-from-text size");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "simple file system size");
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume");
// The 64-bit revision and ten pointers: 8 + 40 = 48. Later revisions append functions, so nothing
// beyond Flush is described here.
static_assert(sizeof(EFI_FILE_PROTOCOL) == 48, "file protocol (revision 1) size");
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "Read");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "GetInfo");
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "LoadFile2 size");
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "RNG size");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "TCG2 size");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "PCI I/O size");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "Pci");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "GetLocation");
// RomImage follows at 80 and ends at 84; alignment to 8 makes the total 88.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "RomSize");
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 12, "memory attribute size");
#endif
