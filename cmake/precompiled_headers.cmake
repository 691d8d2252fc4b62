# Precompiled headers. Part of a translation unit's build time goes to parsing the same third-party headers
# again and again: {fmt}, nlohmann/json, GoogleTest, and in the web front Asio, Beast and OpenSSL. Each set
# below is parsed once per configuration, by a small target of its own, and every target of that kind reuses
# it. Loading the web set costs a file about as much as parsing a small header set, so it serves only the
# targets whose files mostly include Beast:
#
#   extension_precompile(<target> <set>)    set: core | web | test | web_test (the test sets for test code)
#
# A compiler only uses a precompiled header made with the same options and macros as the file it compiles;
# GCC would otherwise fall back silently to parsing the headers, so -Werror=invalid-pch makes that an error.
# The sets link the libraries whose macros they depend on, and extension_options (the warnings, the
# sanitizers, the Windows version for Asio), so that every user of a set is compiled with the options and
# macros it was made with.

set(extension_pch_core
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <thread> <utility> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
# <utility> comes before Asio in the core set: Asio's awaitable header needs std::exchange.
set(extension_pch_web
    <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/redirect_error.hpp> <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp>
    <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/beast/core/flat_buffer.hpp>
    <boost/beast/http.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>)
set(extension_pch_test <gtest/gtest.h>)

set(extension_pch_core_libs extension_options extension_fmt nlohmann_json::nlohmann_json)
set(extension_pch_web_libs ${extension_pch_core_libs} Boost::headers OpenSSL::SSL OpenSSL::Crypto)
set(extension_pch_test_libs ${extension_pch_core_libs} GTest::gtest extension_test_code_options)
set(extension_pch_web_test_libs ${extension_pch_web_libs} GTest::gtest extension_test_code_options)

# The unit tests' own code is built without optimization; the code under test keeps its configuration's.
# Optimizing the test bodies took half of every configuration's build, and a precompiled header is made with
# the optimization level of the files that use it. Linked after extension_options, so that its -O0 comes after
# the configuration's level and wins.
add_library(extension_test_code_options INTERFACE)
target_compile_options(extension_test_code_options INTERFACE -O0)

set(extension_pch_sets core web)
if(TARGET GTest::gtest)  # the configurations that build the unit tests
  list(APPEND extension_pch_sets test web_test)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(extension_options INTERFACE -Werror=invalid-pch)
endif()

# The targets that make each set: an object library of one empty file.
set(extension_pch_source ${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cpp)
foreach(set IN LISTS extension_pch_sets)
  set(headers ${extension_pch_core})
  if(set MATCHES "web")
    list(APPEND headers ${extension_pch_web})
  endif()
  if(set MATCHES "test")
    list(APPEND headers ${extension_pch_test})
  endif()
  add_library(extension_pch_${set} OBJECT ${extension_pch_source})
  target_link_libraries(extension_pch_${set} PUBLIC ${extension_pch_${set}_libs})
  target_precompile_headers(extension_pch_${set} PRIVATE ${headers})
endforeach()

function(extension_precompile target set)
  if(NOT TARGET extension_pch_${set})
    message(FATAL_ERROR "no precompiled header set '${set}' in this configuration")
  endif()
  target_link_libraries(${target} PRIVATE ${extension_pch_${set}_libs})
  target_precompile_headers(${target} REUSE_FROM extension_pch_${set})
endfunction()
