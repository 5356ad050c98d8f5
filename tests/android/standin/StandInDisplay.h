// What the stand-in Android side does for one launched application's display: it connects to
// the window-protocol server on a link ("window<N>") as client "AndroidDisplay" and runs
// steps in order:
//
//   display <id> <width> <height> <bytesPixel> <baseSize>
//                    method 1 (display information); the reply's ret goes to <dir>/display
//                    (after the rets of the earlier display steps, a blank between)
//   stream           opens the write stream (the window's read stream); <dir>/stream
//   frames <count> <width>x<height> <rotation> <fps> solid|moving <RRGGBB>
//                    writes count frames (0: until stopped or the stream fails), each the
//                    16-byte header and its rows filled up to 64 pixels, paced at fps (0: at
//                    once). The picture (DisplayPicture.h), as RGBA with alpha 0xff: the
//                    colour, and with "moving" a square and a bar that move every frame.
//                    <dir>/first-frame once the first went, <dir>/frames (the count written)
//                    at the end; a failed write ends the step and writes <dir>/ended.
//   raw <hex>        writes those bytes into the stream as they are (a broken frame)
//   close            closes every connection to the window (the stream ends)
//   sleep <ms>
//
// Each file is written whole, in the directory given (none when it is "").
//
// Threads: Run on one thread; Stop from any (it ends "frames" at the next frame, as a pending
// SIGTERM or SIGINT of the process does).
// Ownership: the object holds its connections until it is destroyed.
// Waits: connecting at most 10 s; "frames" as paced; "sleep" as told.
#ifndef VESK_TESTS_ANDROID_STANDIN_STANDINDISPLAY_H
#define VESK_TESTS_ANDROID_STANDIN_STANDINDISPLAY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "desktop/windows/IApplicationInstance.h"

namespace Vesk {
namespace test {

class StandInDisplay {
public:
    StandInDisplay(std::string dir, const std::string& link);
    ~StandInDisplay();

    // 0 when every step ran, 1 when the window cannot be reached, 2 for a bad step.
    int Run(const std::vector<std::string>& steps);
    void Stop() { m_stop = true; }
    // Writes a file of the directory, whole.
    void Note(const std::string& name, const std::string& content) const;

private:
    bool Display(const DisplayInfoRecord& display);
    bool Stream();
    void Frames(uint32_t count, uint32_t width, uint32_t height, uint8_t rotation, double fps,
                bool moving, uint32_t rgb);
    bool Write(const unsigned char* data, size_t len);
    bool EnsureEvent();

    std::string m_dir;
    std::string m_address;
    std::unique_ptr<IApplicationInstance> m_window;
    std::string m_displayAnswers;  // the rets of the display steps so far
    uint32_t m_frameIndex = 0;
    std::atomic<bool> m_stop{false};
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_STANDINDISPLAY_H
