# libcurl for the report client, as the target lve_curl.
#
# By default a static libcurl of Debian's own source and patches (see
# fetch-curl.sh), built with HTTP and HTTPS over OpenSSL alone: the shared
# libcurl of the distribution carries a dozen protocols and libraries
# (GnuTLS, Kerberos, LDAP, SSH, RTMP, IDN, HTTP/2, ...) whose mapped pages
# and initialisers cost the daemon about 4 MiB of resident memory. What the
# client uses is kept: proxies from the standard variables (SOCKS included),
# TLS through OpenSSL, connection reuse, the multi interface and its wake-up,
# the threaded resolver, IPv6, and the library's error texts. The default
# trust roots are Debian's, as with the system library.
#
# LVE_SYSTEM_TLS=ON links the system's shared libcurl and OpenSSL instead.

include(ExternalProject)

set(LVE_DEPS_DIR "${CMAKE_SOURCE_DIR}/.cache/deps" CACHE PATH
    "Where fetched dependency sources are kept between builds")

if(LVE_SYSTEM_TLS)
  find_package(CURL REQUIRED)
  add_library(lve_curl INTERFACE)
  target_link_libraries(lve_curl INTERFACE CURL::libcurl)
  return()
endif()

execute_process(
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/fetch-curl.sh ${LVE_DEPS_DIR}/curl
  OUTPUT_VARIABLE curl_src OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_VARIABLE curl_err
  RESULT_VARIABLE curl_rc)
if(NOT curl_rc EQUAL 0)
  message(FATAL_ERROR "libcurl source: ${curl_err}")
endif()
file(READ ${curl_src}/.debian-version curl_version)
string(STRIP "${curl_version}" curl_version)
message(STATUS "libcurl: static, Debian source ${curl_version} (HTTP/HTTPS over OpenSSL)")

set(curl_bin ${CMAKE_BINARY_DIR}/curl)
set(curl_lib ${curl_bin}/lib/libcurl.a)
set(curl_options
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DCURL_ENABLE_EXPORT_TARGET=OFF
  -DCURL_USE_OPENSSL=ON
  # Only http and https; the client refuses every other scheme anyway.
  -DHTTP_ONLY=ON
  # Nothing the client asks for: no cookie engine, alt-svc or HSTS cache,
  # DNS over HTTPS, MIME posts, .netrc, digest or NTLM authentication
  # (proxies named in the standard variables use Basic), progress meter,
  # option listing, or Unix sockets.
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_PROGRESS_METER=ON -DCURL_DISABLE_GETOPTIONS=ON -DCURL_DISABLE_LIBCURL_OPTION=ON
  -DENABLE_UNIX_SOCKETS=OFF
  # No further libraries.
  -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_ARES=OFF
  # Debian's default trust roots, as its own libcurl has them.
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs)
if(OPENSSL_ROOT_DIR)
  list(APPEND curl_options -DOPENSSL_ROOT_DIR=${OPENSSL_ROOT_DIR})
endif()

ExternalProject_Add(curl_build
  SOURCE_DIR ${curl_src}
  BINARY_DIR ${curl_bin}
  CMAKE_GENERATOR ${CMAKE_GENERATOR}
  CMAKE_ARGS ${curl_options}
  BUILD_COMMAND ${CMAKE_COMMAND} --build ${curl_bin} --target libcurl
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${curl_lib}
  # Quiet unless a step fails.
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

add_library(lve_curl_static STATIC IMPORTED GLOBAL)
set_target_properties(lve_curl_static PROPERTIES IMPORTED_LOCATION ${curl_lib})
add_dependencies(lve_curl_static curl_build)
add_library(lve_curl INTERFACE)
target_include_directories(lve_curl SYSTEM INTERFACE ${curl_src}/include)
target_link_libraries(lve_curl INTERFACE lve_curl_static OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
