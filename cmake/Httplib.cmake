# cpp-httplib as Debian builds it (a shared library; its flags for TLS and compression
# come with the imported target and must match). Included by every folder that uses it.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
  if(TARVO_SANITIZE STREQUAL "thread")
    # The library is not built with ThreadSanitizer: every program that uses it gets
    # the suppression of reports from inside it (see the file).
    target_sources(PkgConfig::HTTPLIB INTERFACE ${PROJECT_SOURCE_DIR}/cmake/TsanHttplibSuppressions.cpp)
  endif()
endif()
