// The stand-in Android display producer: what the Android side does for one launched
// application's display. Run by the tests through tests/sandbox/vesk-android (DisplayProducer
// in tests/android/support does), so that the window's server admits it:
//
//   AndroidDisplayProducer <dir> <link> <step>...
//
// It connects to the window-protocol server on <link> ("window<N>") as client
// "AndroidDisplay" and runs its steps in order:
//
//   display <id> <width> <height> <bytesPixel> <baseSize>
//                    method 1 (display information); the reply's ret goes to <dir>/display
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
// then holds its connections until SIGTERM or SIGINT, and ends with its parent. Each file is
// written whole. Exit status 0, 1 when the window cannot be reached, 2 for a bad command line.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appwindow/FrameHeader.h"
#include "desktop/IApplicationInstance.h"
#include "link/VeskFileSystemHelper.h"
#include "tests/android/standin/DisplayPicture.h"
#include "tests/android/support/StopSignals.h"

namespace Vesk {
namespace test {
namespace {

constexpr int kConnectSeconds = 10;
const char kClientName[] = "AndroidDisplay";

std::string g_dir;

void Note(const std::string& name, const std::string& content) {
    std::string path = g_dir + "/" + name;
    std::ofstream(path + ".new", std::ios::binary) << content;
    std::rename((path + ".new").c_str(), path.c_str());
}

bool StopAsked() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// One frame, header and payload, into out (resized); padding pixels stay zero.
void DrawFrame(std::vector<unsigned char>* out, uint32_t width, uint32_t height, uint8_t rotation,
               bool moving, uint32_t rgb, uint32_t index) {
    FrameHeader header;
    header.rotation = rotation;
    header.width = width;
    header.height = height;
    header.size = FramePayloadSize(width, height);
    out->assign(kFrameHeaderSize + header.size, 0);
    EncodeFrameHeader(header, out->data());
    uint32_t stride = FrameStride(width);
    for (uint32_t y = 0; y < height; ++y) {
        unsigned char* p = out->data() + kFrameHeaderSize + static_cast<size_t>(y) * stride;
        for (uint32_t x = 0; x < width; ++x, p += 4) {
            uint32_t colour = PicturePixel(width, height, moving, rgb, index, x, y);
            p[0] = static_cast<unsigned char>(colour >> 16);
            p[1] = static_cast<unsigned char>(colour >> 8);
            p[2] = static_cast<unsigned char>(colour);
            p[3] = 0xff;
        }
    }
}

class Producer {
public:
    explicit Producer(const std::string& link)
        : m_address(VeskFileSystemHelper::GetInstance()->GetSocketAddress(link)) {}

    bool Display(const DisplayInfoRecord& display) {
        if (!EnsureEvent()) {
            return false;
        }
        Note("display", std::to_string(m_window->SetDisplayInfo(display)));
        return true;
    }

    bool Stream() {
        if (!EnsureEvent() ||
            m_window->Connect(m_address, IApplicationInstance::CONNECT_WRITE_STREAM,
                              kConnectSeconds) != 0) {
            std::fprintf(stderr, "display producer: no stream to %s\n", m_address.c_str());
            return false;
        }
        Note("stream", "");
        return true;
    }

    void Frames(uint32_t count, uint32_t width, uint32_t height, uint8_t rotation, double fps,
                bool moving, uint32_t rgb) {
        std::vector<unsigned char> frame;
        auto start = std::chrono::steady_clock::now();
        uint32_t written = 0;
        for (uint32_t i = 0; count == 0 || i < count; ++i) {
            if (StopAsked()) {
                break;
            }
            if (fps > 0) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(i / fps)));
            }
            DrawFrame(&frame, width, height, rotation, moving, rgb, m_frameIndex++);
            if (!Write(frame.data(), frame.size())) {
                break;
            }
            if (++written == 1) {
                Note("first-frame", "");
            }
        }
        Note("frames", std::to_string(written));
    }

    bool Write(const unsigned char* data, size_t len) {
        if (!m_window ||
            m_window->WriteStream(reinterpret_cast<const char*>(data), static_cast<int>(len)) < 0) {
            Note("ended", "");
            return false;
        }
        return true;
    }

    void Close() { m_window.reset(); }

private:
    bool EnsureEvent() {
        if (m_window) {
            return true;
        }
        m_window = std::make_unique<IApplicationInstance>(kClientName);
        if (m_window->Connect(m_address, IApplicationInstance::CONNECT_EVENT, kConnectSeconds) !=
            0) {
            std::fprintf(stderr, "display producer: cannot connect %s\n", m_address.c_str());
            m_window.reset();
            return false;
        }
        return true;
    }

    std::string m_address;
    std::unique_ptr<IApplicationInstance> m_window;
    uint32_t m_frameIndex = 0;
};

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

int Run(const std::string& link, const std::vector<std::string>& steps) {
    Producer producer(link);
    auto arg = [&steps](size_t i) { return i < steps.size() ? steps[i] : std::string("0"); };
    for (size_t i = 0; i < steps.size();) {
        const std::string& step = steps[i];
        if (step == "display") {
            DisplayInfoRecord display;
            display.deviceID = std::atoi(arg(i + 1).c_str());
            display.width = std::atoi(arg(i + 2).c_str());
            display.height = std::atoi(arg(i + 3).c_str());
            display.bytesPixel = std::atoi(arg(i + 4).c_str());
            display.baseSize = std::atoi(arg(i + 5).c_str());
            if (!producer.Display(display)) {
                return 1;
            }
            i += 6;
        } else if (step == "stream") {
            if (!producer.Stream()) {
                return 1;
            }
            i += 1;
        } else if (step == "frames") {
            uint32_t width = 0;
            uint32_t height = 0;
            if (std::sscanf(arg(i + 2).c_str(), "%ux%u", &width, &height) != 2) {
                std::fprintf(stderr, "display producer: bad size %s\n", arg(i + 2).c_str());
                return 2;
            }
            producer.Frames(static_cast<uint32_t>(std::stoul(arg(i + 1))), width, height,
                            static_cast<uint8_t>(std::stoul(arg(i + 3))), std::stod(arg(i + 4)),
                            arg(i + 5) == "moving",
                            static_cast<uint32_t>(std::stoul(arg(i + 6), nullptr, 16)));
            i += 7;
        } else if (step == "raw") {
            std::vector<unsigned char> bytes = FromHex(arg(i + 1));
            producer.Write(bytes.data(), bytes.size());
            i += 2;
        } else if (step == "close") {
            producer.Close();
            i += 1;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg(i + 1))));
            i += 2;
        } else {
            std::fprintf(stderr, "display producer: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    Note("done", "");
    WaitForStopSignal();
    return 0;
}

}  // namespace
}  // namespace test
}  // namespace Vesk

int main(int argc, char** argv) {
    if (!Vesk::test::FollowParent()) {
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: AndroidDisplayProducer <dir> <link> <step>...\n");
        return 2;
    }
    Vesk::test::g_dir = argv[1];
    return Vesk::test::Run(argv[2], std::vector<std::string>(argv + 3, argv + argc));
}
