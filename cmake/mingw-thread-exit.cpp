// Linked into every Windows program of the build. mingw-w64's GCC 12 keeps thread_local
// variables in emulated TLS, whose storage a thread-exit handler of libgcc frees, while the
// destructors of thread_local objects run from a thread-exit handler of libstdc++; winpthreads
// calls these handlers in the order they were created. libgcc's is created by the first use of a
// thread_local, before libstdc++'s, so a thread_local std::string was destroyed after its
// storage had been freed (a corrupted heap and a crash when a connection's thread ended).
// Registering one thread-exit destructor before any thread_local is used creates libstdc++'s
// handler first, so the destructors run while their storage is still there.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle);
extern "C" void* __dso_handle;

namespace {

void Nothing(void*) {}

// Priority 101: before the constructors of static objects, any of which might use a thread_local.
__attribute__((constructor(101))) void CreateThreadExitHandlerFirst() {
  __cxa_thread_atexit(Nothing, nullptr, &__dso_handle);
}

}  // namespace
