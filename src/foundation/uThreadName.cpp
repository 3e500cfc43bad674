/*
 * Wraps the pthread naming calls for the calling thread.
 */
#include "foundation/uThreadName.h"

#include <pthread.h>

void SetCurrentThreadName(std::string_view name) {
  // A longer name would make pthread_setname_np fail and set nothing.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string CurrentThreadName() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}
