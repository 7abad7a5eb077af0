# Script mode: writes OUT, a C++ file with the installer (INSTALLER), the
# network hook (HOOK) and the clients service (CLIENTS) as byte arrays, so the
# program carries them unchanged.
function(embed_array var path out)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
  set(${out} "const unsigned char ${var}[${size} + 1] = {\n    ${bytes}0};\nconstexpr std::size_t ${var}Size = ${size};\n" PARENT_SCOPE)
endfunction()

embed_array(kInstaller ${INSTALLER} installer)
embed_array(kHook ${HOOK} hook)
embed_array(kClients ${CLIENTS} clients)
set(text "// Generated from src/provision/server/ when the client is built. Do not edit.
#include <cstddef>

#include \"provision/scripts.h\"

namespace tv::provision {
namespace {
${installer}${hook}${clients}}  // namespace

std::string_view installerScript() { return {reinterpret_cast<const char*>(kInstaller), kInstallerSize}; }
std::string_view hookScript() { return {reinterpret_cast<const char*>(kHook), kHookSize}; }
std::string_view clientsScript() { return {reinterpret_cast<const char*>(kClients), kClientsSize}; }

}  // namespace tv::provision
")
# Rewritten only when different, so unchanged scripts rebuild nothing.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE ${OUT} "${text}")
