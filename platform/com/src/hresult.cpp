/*
 * Turns HRESULTs into message texts and keeps the calling thread's last Win32 error code.
 * system_message picks one of two constant tables by the code's NT bit, and find searches it by
 * bisection, so both tables have to stay in ascending order of code. The last-error value is
 * separate state that the lookup neither reads nor changes.
 */
#include <velmor_com/hresult.hpp>

#include <algorithm>
#include <array>

namespace velmor::com {
namespace {

// One table row. The code is unsigned, so failure codes, which have the top bit set, sort after 0
// and not before it as negative numbers would. The text views a string literal, which lives as
// long as the program, so callers may keep the view that system_message hands out.
struct Message {
  std::uint32_t code;
  std::string_view text;
};

// Sorted by code. Texts as the system's message tables give them, line break included.
constexpr std::array kMessages{
    Message{0x00000000U, "The operation completed successfully.\r\n"},
    Message{0x80004001U, "Not implemented\r\n"},
    Message{0x80004002U, "No such interface supported\r\n"},
    Message{0x80004003U, "Invalid pointer\r\n"},
    Message{0x80004004U, "Operation aborted\r\n"},
    Message{0x80004005U, "Unspecified error\r\n"},
    Message{0x8000FFFFU, "Catastrophic failure\r\n"},
    Message{0x80010106U, "Cannot change thread mode after it is set.\r\n"},
    Message{0x80040110U, "Class does not support aggregation (or class object is remote)\r\n"},
    Message{0x80040154U, "Class not registered\r\n"},
    Message{0x800401F0U, "CoInitialize has not been called.\r\n"},
    Message{0x80070002U, "The system cannot find the file specified.\r\n"},
    Message{0x80070003U, "The system cannot find the path specified.\r\n"},
    Message{0x80070005U, "Access is denied.\r\n"},
    Message{0x80070006U, "The handle is invalid.\r\n"},
    Message{0x80070008U, "Not enough memory resources are available to process this command.\r\n"},
    Message{0x8007000EU, "Not enough memory resources are available to complete this operation.\r\n"},
    Message{0x80070057U, "The parameter is incorrect.\r\n"},
    Message{0x80070070U, "There is not enough space on the disk.\r\n"},
    Message{0x80070490U, "Element not found.\r\n"},
    Message{0x887A0001U,
            "The application made a call that is invalid. Either the parameters of the call or the state of some "
            "object was incorrect.\r\nEnable the D3D debug layer in order to see details via debug messages.\r\n"},
    Message{0x887A0002U,
            "Object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with the "
            "specified ordinal.\r\n"},
    Message{0x887A0004U, "The specified device interface or feature level is not supported on this system.\r\n"},
    Message{0x887A0005U,
            "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
            "appropriate action.\r\n"},
    Message{0x887A0006U,
            "The GPU will not respond to more commands, most likely because of an invalid command "
            "passed by the calling application.\r\n"},
    Message{0x887A0007U,
            "The GPU will not respond to more commands, most likely because some other application "
            "submitted invalid commands.\r\nThe calling application should re-create the device and "
            "continue.\r\n"},
    Message{0x887A000AU,
            "The GPU was busy at the moment when the call was made, and the call was neither executed "
            "nor scheduled.\r\n"},
    Message{0x88982F80U, "The pixel format is not supported.\r\n"},
    Message{0x88990001U, "The object was not in the correct state to process the method.\r\n"},
    Message{0x88990002U, "The object has not yet been initialized.\r\n"},
    Message{0x8899000CU,
            "There has been a presentation error that may be recoverable. The caller needs to recreate, "
            "rerender the entire frame, and reattempt present.\r\n"},
    Message{0x88990021U, "Cannot draw with a bitmap that has the D2D1_BITMAP_OPTIONS_CANNOT_DRAW option.\r\n"},
    Message{0x88990025U, "The bitmap is currently bound as the target of the device context.\r\n"},
    Message{0xC00D36B0U, "Platform not initialized. Please call MFStartup().\r\n"},
    Message{0xC00D36B1U, "The buffer was too small to carry out the requested action.\r\n"},
    Message{0xC00D36B2U, "The request is invalid in the current state.\r\n"},
    Message{0xC00D36B3U, "The stream number provided was invalid.\r\n"},
    Message{0xC00D36B4U,
            "The data specified for the media type is invalid, inconsistent, or not supported by this object.\r\n"},
    Message{0xC00D36B5U, "The callee is currently not accepting further input.\r\n"},
    Message{0xC00D36B6U, "This object needs to be initialized before the requested operation can be carried out.\r\n"},
    Message{0xC00D36B9U,
            "An object ran out of media types to suggest therefore the requested chain of streaming objects cannot be "
            "completed.\r\n"},
    Message{0xC00D36BDU, "The data specified is of a type that is not supported by this object.\r\n"},
    Message{0xC00D36BEU, "The file is not in the expected format.\r\n"},
    Message{0xC00D36BFU, "The index provided was invalid.\r\n"},
    Message{0xC00D36C4U, "The byte stream type of the given URL is unsupported.\r\n"},
    Message{0xC00D36E3U, "The version of the platform is not the one that was asked for at start-up.\r\n"},
    Message{0xC00D36E6U, "The requested attribute was not found.\r\n"},
    Message{0xC00D36FCU, "The session cannot pause from a stopped state.\r\n"},
    Message{0xC00D3E85U, "The object was shut down.\r\n"},
    Message{0xC00D5212U, "No suitable transform was found to encode or decode the content.\r\n"},
};

// Stops the build when a new row is put in the wrong place, because find could then miss codes
// that are in the table. The comparison is strict, so two rows with the same code would still
// pass, and find would answer the first.
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(),
                             [](const Message& a, const Message& b) { return a.code < b.code; }));

// NT status table, looked up with the HRESULT's NT bit cleared.
constexpr std::array kNtMessages{
    Message{0xC000000DU, "An invalid parameter was passed to a service or function.\r\n"},
    Message{0xC0000017U,
            "{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to "
            "complete the specified operation.\r\n"},
};

// N is deduced from the table, so tables of different lengths share the one search.
template <std::size_t N>
std::optional<std::string_view> find(const std::array<Message, N>& table, std::uint32_t code) noexcept {
  // Finds the first row whose code is not below the one sought. For 0x887A0008 that is the row for
  // 0x887A000A, since 0x887A0007 is still below it.
  auto found =
      std::lower_bound(table.begin(), table.end(), code, [](const Message& m, std::uint32_t c) { return m.code < c; });
  // The row found may have a greater code, as in that example, or be the end when the code lies
  // above the last row. The end has to be tested first because it cannot be dereferenced.
  if (found == table.end() || found->code != code) return std::nullopt;
  return found->text;
}

// Starts at 0 on a new thread, which last_error_or takes to mean that no error is set.
thread_local std::uint32_t last_error = 0;

}  // namespace

std::optional<std::string_view> system_message(HRESULT hr) noexcept {
  auto bits = hresult_bits(hr);
  // The NT table stores plain statuses, so the bit that marks them in an HRESULT is cleared before
  // the search: 0xD000000D is looked up as 0xC000000D. A miss here does not fall back to
  // kMessages.
  if ((bits & 0x10000000U) != 0) return find(kNtMessages, bits & ~0x10000000U);
  // Success codes come through here too: 0 has a row, while 1 lands on 0x80004001 and gets
  // nullopt.
  return find(kMessages, bits);
}

// Reading leaves the value in place, unlike GetErrorInfo, so it can be read again until
// SetLastError replaces it.
std::uint32_t GetLastError() noexcept { return last_error; }
void SetLastError(std::uint32_t code) noexcept { last_error = code; }

}  // namespace velmor::com
