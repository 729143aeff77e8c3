# cmake -DINPUT=<json file> -DOUTPUT=<cpp file> -P embed_contract.cmake
# Writes the file's bytes as a C++ array behind runtime_contract_bytes(), sixteen to a line.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
set(one_byte "0x[0-9a-f][0-9a-f],")
set(line_of_bytes "")
foreach(i RANGE 1 16)
  string(APPEND line_of_bytes "${one_byte}")
endforeach()
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from runtime_contract.json by embed_contract.cmake; do not edit.
#include \"runtime_contract/contract_text.hpp\"

namespace velmor::ffi::detail {
namespace {
constexpr unsigned char kContractBytes[] = {
    ${bytes}
};
}  // namespace

std::string_view runtime_contract_bytes() noexcept {
  return {reinterpret_cast<const char*>(kContractBytes), sizeof kContractBytes};
}

}  // namespace velmor::ffi::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
