# Third-party libraries as tv:: interface targets, for both targets.
# Linux takes Debian's packages; Windows the static builds of scripts/setup.sh.
# OpenSSL (3.5, for its QUIC client) and libssh2 are scripts/setup.sh's static
# builds on both targets: one OpenSSL in every process.

set(TORVANE_NATIVE_PREFIX "${TORVANE_CACHE}/native" CACHE PATH "scripts/setup.sh's static OpenSSL and libssh2 for Linux")
if(NOT CMAKE_CROSSCOMPILING)
  set(OPENSSL_ROOT_DIR "${TORVANE_NATIVE_PREFIX}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()
find_package(OpenSSL 3.5 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

add_library(tv_openssl INTERFACE)
target_link_libraries(tv_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
add_library(tv::openssl ALIAS tv_openssl)

add_library(tv_zlib INTERFACE)
target_link_libraries(tv_zlib INTERFACE ZLIB::ZLIB)
add_library(tv::zlib ALIAS tv_zlib)

if(CMAKE_CROSSCOMPILING AND WIN32)
  find_library(TV_SODIUM_LIB NAMES libsodium.a REQUIRED)
  find_library(TV_SSH2_LIB NAMES libssh2.a REQUIRED)
  find_path(TV_HEADERS NAMES asio.hpp nlohmann/json.hpp sodium.h REQUIRED)
  add_library(tv_sodium INTERFACE)
  target_link_libraries(tv_sodium INTERFACE ${TV_SODIUM_LIB})
  target_compile_definitions(tv_sodium INTERFACE SODIUM_STATIC)
  target_include_directories(tv_sodium INTERFACE ${TV_HEADERS})
  add_library(tv_ssh2 INTERFACE)
  target_link_libraries(tv_ssh2 INTERFACE ${TV_SSH2_LIB} tv_openssl tv_zlib ws2_32)
  add_library(tv_json INTERFACE)
  target_include_directories(tv_json INTERFACE ${TV_HEADERS})
  add_library(tv_asio INTERFACE)
  target_include_directories(tv_asio INTERFACE ${TV_HEADERS})
  target_link_libraries(tv_asio INTERFACE ws2_32 mswsock Threads::Threads)
  find_library(TV_MINIZIP_LIB NAMES libminizip.a REQUIRED)
  find_path(TV_MINIZIP_INCLUDE NAMES minizip/unzip.h REQUIRED)
  add_library(tv_minizip INTERFACE)
  target_link_libraries(tv_minizip INTERFACE ${TV_MINIZIP_LIB} tv_zlib)
  target_include_directories(tv_minizip INTERFACE ${TV_MINIZIP_INCLUDE})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
  find_library(TV_SSH2_LIB NAMES libssh2.a PATHS "${TORVANE_NATIVE_PREFIX}/lib" NO_DEFAULT_PATH REQUIRED)
  find_package(nlohmann_json 3 REQUIRED)
  find_path(TV_ASIO_INCLUDE NAMES asio.hpp REQUIRED)
  add_library(tv_sodium INTERFACE)
  target_link_libraries(tv_sodium INTERFACE PkgConfig::SODIUM)
  add_library(tv_ssh2 INTERFACE)
  target_link_libraries(tv_ssh2 INTERFACE ${TV_SSH2_LIB} tv_openssl tv_zlib)
  target_include_directories(tv_ssh2 INTERFACE "${TORVANE_NATIVE_PREFIX}/include")
  add_library(tv_json INTERFACE)
  target_link_libraries(tv_json INTERFACE nlohmann_json::nlohmann_json)
  add_library(tv_asio INTERFACE)
  target_include_directories(tv_asio INTERFACE ${TV_ASIO_INCLUDE})
  target_link_libraries(tv_asio INTERFACE Threads::Threads)
  # Not through pkg-config: its -I.../minizip would let minizip's crypt.h
  # shadow the C library's.
  find_library(TV_MINIZIP_LIB NAMES minizip REQUIRED)
  find_path(TV_MINIZIP_INCLUDE NAMES minizip/unzip.h REQUIRED)
  add_library(tv_minizip INTERFACE)
  target_link_libraries(tv_minizip INTERFACE ${TV_MINIZIP_LIB} tv_zlib)
  target_include_directories(tv_minizip INTERFACE ${TV_MINIZIP_INCLUDE})
endif()
# Asio chooses how it allocates handler memory (aligned_alloc and free, or
# operator new and delete) by whether the C++ library's configuration was
# read before its own: files that include it first and files that do not
# would choose differently, and a block cached by one is freed by the other.
# One choice for every file.
target_compile_definitions(tv_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
add_library(tv::sodium ALIAS tv_sodium)
add_library(tv::ssh2 ALIAS tv_ssh2)
add_library(tv::json ALIAS tv_json)
add_library(tv::asio ALIAS tv_asio)
# minizip (zlib's contrib ZIP reader and writer); included as <minizip/unzip.h>.
add_library(tv::minizip ALIAS tv_minizip)

# Nayuki's QR Code generator (C++, MIT): Debian's libqrcodegencpp-dev on
# Linux, scripts/setup.sh's static build on Windows; both static, included as
# <qrcodegen/qrcodegen.hpp>.
find_library(TV_QRCODEGEN_LIB NAMES libqrcodegencpp.a REQUIRED)
find_path(TV_QRCODEGEN_INCLUDE NAMES qrcodegen/qrcodegen.hpp REQUIRED)
add_library(tv_qrcodegen INTERFACE)
target_link_libraries(tv_qrcodegen INTERFACE ${TV_QRCODEGEN_LIB})
target_include_directories(tv_qrcodegen INTERFACE ${TV_QRCODEGEN_INCLUDE})
add_library(tv::qrcodegen ALIAS tv_qrcodegen)

# lwIP sources, unpacked by scripts/setup.sh from Debian's source package.
# The overlay module compiles them with its own options.
set(TORVANE_LWIP_DIR "${TORVANE_CACHE}/src/lwip" CACHE PATH "lwIP source tree")
