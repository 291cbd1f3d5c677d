# The platform layer and the service as libraries, with what they link: shared by the main build
# and the fuzzing build, which set OAUTH_VOQ_ROOT and their compile options before including this.

# Our own targets (not the libraries' headers, which come in as system headers) fail on a warning
# when OAUTH_VOQ_WERROR is on, as CI builds them.
option(OAUTH_VOQ_WERROR "Fail the build on a warning in our own code" OFF)
function(oauth_voq_strict)
  if(OAUTH_VOQ_WERROR)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -Werror)
    endforeach()
  endif()
endfunction()

# At least 1.81, the first Boost with Boost.URL; a newer Boost is taken as it comes.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(CTEMPLATE REQUIRED IMPORTED_TARGET libctemplate)

# ctemplate's HTML parser headers, which no package installs (third_party/ctemplate/README.md).
add_library(ctemplate_htmlparser INTERFACE)
target_include_directories(ctemplate_htmlparser SYSTEM INTERFACE ${OAUTH_VOQ_ROOT}/third_party/ctemplate)

# The platform layer: general HTTP, JSON, form, logging, client, template and signing pieces that
# know nothing of this service.
file(GLOB platform_sources CONFIGURE_DEPENDS ${OAUTH_VOQ_ROOT}/src/platform/*/*.cpp)
add_library(platform STATIC ${platform_sources})
target_include_directories(platform PUBLIC ${OAUTH_VOQ_ROOT}/src)
target_compile_definitions(platform PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(platform PUBLIC Boost::headers Boost::json Boost::url CURL::libcurl
                      OpenSSL::Crypto OpenSSL::SSL PkgConfig::CTEMPLATE Threads::Threads)
target_link_libraries(platform PRIVATE ctemplate_htmlparser)

# The service itself, as a library so that tests and fuzzers can reach its handlers.
add_library(service STATIC
            ${OAUTH_VOQ_ROOT}/src/server.cpp ${OAUTH_VOQ_ROOT}/src/routes.cpp
            ${OAUTH_VOQ_ROOT}/src/middleware.cpp ${OAUTH_VOQ_ROOT}/src/routes.auth.cpp
            ${OAUTH_VOQ_ROOT}/src/store.cpp)
target_link_libraries(service PUBLIC platform SQLite::SQLite3)
oauth_voq_strict(platform service)

# What only tests and fuzz targets use: the in-process replay of a connection's bytes.
file(GLOB test_support_sources CONFIGURE_DEPENDS ${OAUTH_VOQ_ROOT}/tests/support/*.cpp)
add_library(test-support STATIC ${test_support_sources})
target_include_directories(test-support PUBLIC ${OAUTH_VOQ_ROOT}/tests)
target_link_libraries(test-support PUBLIC platform)
oauth_voq_strict(test-support)
