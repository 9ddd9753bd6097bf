// Choice of the graphics adapter, the mode switch that the "video" option
// asks for, the mode list and its key wait.
#pragma once

#include "display_info.h"
#include "efi.h"

// Microseconds the mode list waits for a key, and the pause after a failed
// wait.
#define MODE_LIST_WAIT_US 10000000u

// Chooses the adapter (the first whose current mode is usable and which is
// the console-out device, else the first usable one), carries out
// mode_request and fills the installed, zeroed record from the mode in
// force. size is the handle-buffer size that a probing LocateHandle for
// protocol reported. EFI_SUCCESS once the record is filled, whether or not
// the request could be met; otherwise AllocatePool's or LocateHandle's
// status, or EFI_NOT_FOUND without a usable adapter (record untouched).
EFI_STATUS select_graphics_mode(display_info_record *record, EFI_GUID protocol, UINTN size);

// Waits for a key on ConIn or for the timeout. EFI_SUCCESS with the key,
// EFI_TIMEOUT, EFI_UNSUPPORTED without ConIn, else the failing service's
// status. The timer is closed before it returns.
EFI_STATUS await_key_press(UINTN timeout_us, EFI_INPUT_KEY *key);
