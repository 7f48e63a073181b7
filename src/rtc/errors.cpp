/*
 * Defines shared error values as functions, each returning a reference to one fixed error.
 */
#include "core/error.h"
#include "rtc/rtc.h"

namespace kavo::rtc {

// The local static is built once, on the first call, even with several threads calling, so use
// during static initialization is also fine.
#define KAVO_RTC_ERROR(name, text)      \
  const core::Error& name() {           \
    static const core::Error err(text); \
    return err;                         \
  }

KAVO_RTC_ERROR(ErrVideoNotReady, "webrtc video channel not ready")
KAVO_RTC_ERROR(ErrVideoCongested, "webrtc video channel congested")
KAVO_RTC_ERROR(ErrControlNotReady, "webrtc control channel not ready")
KAVO_RTC_ERROR(ErrClosedOrEmptyAnswer, "peer closed or empty answer")
KAVO_RTC_ERROR(ErrEmptyOffer, "empty rtc_offer SDP")
KAVO_RTC_ERROR(ErrPeerNotReady, "webrtc peer not ready")
KAVO_RTC_ERROR(ErrNoMouseChannel, "no open mouse/control channel")
KAVO_RTC_ERROR(ErrNilControlChannel, "nil control channel")

#undef KAVO_RTC_ERROR

}  // namespace kavo::rtc
