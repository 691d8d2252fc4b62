# Dependencies of the Windows edition. Debian ships the header-only libraries for its own platform only, yet
# headers are headers: Boost (Beast, Asio), {fmt} (whose compiled part is built from them) and nlohmann/json
# are taken from the host's /usr/include through a folder that holds nothing else, so that no other host header
# (glibc's above all) can shadow mingw's. OpenSSL comes from the static build scripts/setup-windows caches.

set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
foreach(library boost fmt nlohmann)
  if(NOT EXISTS /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/setup")
  endif()
  file(MAKE_DIRECTORY ${host_headers})
  file(CREATE_LINK /usr/include/${library} ${host_headers}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
# Asio on Windows needs Winsock and a stated target version (below).
target_include_directories(Boost::headers SYSTEM INTERFACE ${host_headers})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

set(FMT_INCLUDE_DIRS ${host_headers})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})

set(OPENSSL_MINGW_PREFIX /var/cache/clinic-agent/openssl-mingw CACHE PATH "OpenSSL built for mingw-w64")
if(NOT EXISTS ${OPENSSL_MINGW_PREFIX}/lib/libssl.a)
  message(FATAL_ERROR "${OPENSSL_MINGW_PREFIX}/lib/libssl.a is missing: run scripts/setup-windows")
endif()
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${OPENSSL_MINGW_PREFIX}/lib/libcrypto.a)
target_include_directories(OpenSSL::Crypto SYSTEM INTERFACE ${OPENSSL_MINGW_PREFIX}/include)
# A static OpenSSL leaves its own system libraries to the program.
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 advapi32 user32 bcrypt)
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${OPENSSL_MINGW_PREFIX}/lib/libssl.a)
target_link_libraries(OpenSSL::SSL INTERFACE OpenSSL::Crypto)

add_library(extension_pcsc_platform INTERFACE)
target_link_libraries(extension_pcsc_platform INTERFACE winscard)

find_package(Threads REQUIRED)

# Each program runs from a plain folder: the compiler's own runtime is linked in, not shipped as DLLs.
target_link_options(extension_options INTERFACE -static -static-libgcc -static-libstdc++)
# The edition targets Windows 7 and up, in every file alike (Asio needs the version stated; the precompiled
# headers need the same macros in every file that uses them).
target_compile_definitions(extension_options INTERFACE _WIN32_WINNT=0x0601 BOOST_ASIO_NO_DEPRECATED UNICODE _UNICODE
                           WIN32_LEAN_AND_MEAN NOMINMAX
                           # mingw's <time.h> declares localtime_r and gmtime_r only when asked to.
                           _POSIX_THREAD_SAFE_FUNCTIONS=200112L)
