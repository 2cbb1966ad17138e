// Calls of the audio library's stubs, as the audio tests make them: each checks the address
// the stub returns and that a method without result leaves its argument Slots as they were.
#ifndef AUDIOCALL_H
#define AUDIOCALL_H

#include <fcntl.h>

#include "vmtest.h"

namespace audiocall {

// The device path, and the flags of every open of it: non-blocking, so that an open does not
// wait for a reader of a FIFO; close-on-exec, so that no child the VM starts holds the device.
constexpr const char *kDevice = "/dev/audio";
constexpr int kDeviceFlags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;

// audioOpen: 1 when the device is open, -1 when access is refused or no device is there, 0
// for another failure.
inline int32_t open(const vmtest::Library &lib) {
    Slot s[1] = {0};
    EXPECT_EQ(lib.call("Vorn_zel_audio_AudioDevice_audioOpen_stub", s), s + 1);
    return static_cast<int32_t>(s[0]);
}

inline void close(const vmtest::Library &lib) {
    Slot s[1] = {0};
    EXPECT_EQ(lib.call("Vorn_zel_audio_AudioDevice_audioClose_stub", s), s);
}

inline void write(const vmtest::Library &lib, Handle *array, int32_t count) {
    Slot s[3] = {0, handle_slot(array), static_cast<Slot>(count)};
    EXPECT_EQ(lib.call("Vorn_zel_audio_AudioDevice_audioWrite_stub", s), s);
    EXPECT_EQ(s[1], handle_slot(array)) << "a method without result leaves its Slots";
    EXPECT_EQ(s[2], static_cast<Slot>(count));
}

} // namespace audiocall

#endif
