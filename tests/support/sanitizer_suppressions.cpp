// Sanitizer suppressions for test programs that run WebRTC peers, and the
// same lists for child programs (ChildSanitizerEnv).
//
// GLib and GStreamer are not instrumented: their GMutex and GCond are built
// on futexes and their reference counts on atomics compiled into those
// libraries, so TSan sees none of the ordering they provide and reports every
// buffer handed from one GStreamer thread to another. Ignored: interceptors
// called from those libraries (malloc, free, memcpy, socket calls), the
// thread-local blocks of the threads GLib starts and its pool threads left
// running at exit, the
// promise hand-over (a waiter allocated here, read in the stack's change
// callback) and the freeing of the stack's memory when a peer is destroyed
// after its pipeline stopped. Races between Kavo's own threads on Kavo's own
// data are still reported.
#include "sanitizer_env.h"

#include <fstream>

extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libgstbase-1.0.so\n"
         "called_from_lib:libgstwebrtc-1.0.so\n"
         "called_from_lib:libgstsdp-1.0.so\n"
         "called_from_lib:libgstwebrtcnice-1.0.so\n"
         "called_from_lib:libnice.so\n"
         "called_from_lib:libgstwebrtc.so\n"
         "called_from_lib:libgstsctp.so\n"
         "called_from_lib:libgstdtls.so\n"
         "called_from_lib:libgstnice.so\n"
         "called_from_lib:libgstcoreelements.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgnutls.so\n"
         "race:_dl_deallocate_tls\n"
         "thread:libglib-2.0.so\n"
         "race:awaitPromise\n"
         "mutex:libgstapp-1.0.so\n"
         "race:kavo::rtc::HostPeer::Impl::~Impl\n"
         "race:kavo::rtc::ViewerPeer::Impl::~Impl\n";
}

// GLib allocates a block in its library constructor and keeps it for the
// life of the process; only allocations made by library constructors are
// ignored. OpenSSL keeps a random generator per thread (RAND_get0_public,
// RAND_get0_private) and frees it when the thread ends, unless its clean-up
// at exit ran first: a GStreamer DTLS thread that ends during exit leaves its
// own, which nothing outside OpenSSL can reach or free. Only those
// generators are ignored; any other OpenSSL object left over is reported.
// When GStreamer's external plugin scanner fails (seen in child programs of
// the address-sanitizer build, whose test homes have no registry cache yet),
// it scans the plugins in the process; the registry it builds there lives
// for the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n"
         "leak:gst_update_registry\n";
}

// GLib and GStreamer are built without frame pointers: the slow unwinder
// gives leaks inside them a full stack, so the suppression above can tell a
// constructor's block from an object Kavo forgot to release.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0:malloc_context_size=16"; }

namespace kavo::testsupport {

std::map<std::string, std::string> ChildSanitizerEnv(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto tsan = dir / "tsan.supp";
  const auto lsan = dir / "lsan.supp";
  std::ofstream(tsan) << __tsan_default_suppressions();
  std::ofstream(lsan) << __lsan_default_suppressions();
  return {
      {"TSAN_OPTIONS", "suppressions=" + tsan.string()},
      {"LSAN_OPTIONS", "suppressions=" + lsan.string()},
      {"ASAN_OPTIONS", __asan_default_options()},
  };
}

}  // namespace kavo::testsupport
