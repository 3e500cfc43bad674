# Boost.Beast on Asio, header-only from Debian's libboost-dev, and OpenSSL for the TLS
# streams. Included by every folder that uses them; the targets exist once.
#   tarvo_beast      HTTP over plain TCP
#   tarvo_beast_tls  the same with Asio's OpenSSL streams
if(NOT TARGET tarvo_beast)
  find_package(Boost 1.74 REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  add_library(tarvo_beast INTERFACE)
  target_link_libraries(tarvo_beast INTERFACE Boost::headers Threads::Threads)
  if(TARVO_SANITIZE STREQUAL "thread")
    # ThreadSanitizer does not model fences: Asio's handler fences go (its scheduler's
    # mutexes order the handlers anyway), and g++'s warning about the fence left in
    # Asio's reference count is no error.
    target_compile_definitions(tarvo_beast INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
    target_compile_options(tarvo_beast INTERFACE -Wno-tsan)
  endif()
  add_library(tarvo_beast_tls INTERFACE)
  target_link_libraries(tarvo_beast_tls INTERFACE tarvo_beast OpenSSL::SSL OpenSSL::Crypto)
endif()
