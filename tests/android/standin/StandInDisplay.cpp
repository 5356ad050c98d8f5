/*
 * Plays a scripted window client for one display. Run walks the step words and hands each step to
 * Display, Stream, Frames, Write or a reset of the connection. Note publishes each outcome a test
 * waits for as a small file. Display and Stream first need the event connection that EnsureEvent
 * makes. Frames and raw write through that same instance, so they expect an earlier stream step.
 * m_frameIndex carries across frames steps, so a moving picture continues where the previous step
 * left it.
 */
#include "tests/android/standin/StandInDisplay.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "appwindow/instance/FrameHeader.h"
#include "link/host/VeskFileSystemHelper.h"
#include "tests/android/standin/DisplayPicture.h"

namespace Vesk {
namespace test {
namespace {

// The limit in seconds passed to every Connect call, for the event channel and the write stream
// alike.
constexpr int kConnectSeconds = 10;
const char kClientName[] = "AndroidDisplay";

// A signal counts as pending only while it is blocked, so this sees SIGTERM or SIGINT only when
// they are blocked; otherwise their usual disposition applies instead.
bool StopSignalPending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

// One frame, header and payload, into out (resized); padding pixels stay zero.
void DrawFrame(std::vector<unsigned char>* out, uint32_t width, uint32_t height, uint8_t rotation,
               bool moving, uint32_t rgb, uint32_t index) {
    // The header comes first, then the rows, FrameStride bytes apart. Each pixel is written as
    // bytes R, G, B and alpha 0xff from PicturePixel's 0xRRGGBB, so 0x336699 becomes 33 66 99 ff.
    // assign zeroes the whole buffer on every call, so row padding stays zero even when the vector
    // is reused.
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

// Reads two hex digits per byte, so "0aff" gives {0x0a, 0xff}. A trailing odd digit is dropped,
// and a pair that starts with a non-hex character becomes 0.
std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(
            static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return bytes;
}

}  // namespace

// The socket address is resolved once from the link name.
StandInDisplay::StandInDisplay(std::string dir, const std::string& link)
    : m_dir(std::move(dir)),
      m_address(VeskFileSystemHelper::GetInstance()->GetSocketAddress(link)) {}

StandInDisplay::~StandInDisplay() = default;

// Writes name.new and renames it over name, so a reader polling the directory sees either the old
// content or the complete new content. With no directory, nothing is written.
void StandInDisplay::Note(const std::string& name, const std::string& content) const {
    if (m_dir.empty()) {
        return;
    }
    std::string path = m_dir + "/" + name;
    std::ofstream(path + ".new", std::ios::binary) << content;
    std::rename((path + ".new").c_str(), path.c_str());
}

// Connects the event channel once and keeps it. On failure the instance is discarded, so the next
// step retries from scratch.
bool StandInDisplay::EnsureEvent() {
    if (m_window) {
        return true;
    }
    m_window = std::make_unique<IApplicationInstance>(kClientName);
    if (m_window->Connect(m_address, IApplicationInstance::CONNECT_EVENT, kConnectSeconds) != 0) {
        std::fprintf(stderr, "display producer: cannot connect %s\n", m_address.c_str());
        m_window.reset();
        return false;
    }
    return true;
}

bool StandInDisplay::Display(const DisplayInfoRecord& display) {
    if (!EnsureEvent()) {
        return false;
    }
    // Appends this reply's ret to a space-separated list and rewrites the display file with the
    // whole list; rets 0 and then -1 give "0 -1".
    m_displayAnswers +=
        (m_displayAnswers.empty() ? "" : " ") + std::to_string(m_window->SetDisplayInfo(display));
    Note("display", m_displayAnswers);
    return true;
}

// Makes a second Connect on the event connection's instance, this time with CONNECT_WRITE_STREAM.
// If either connect fails, Run returns 1.
bool StandInDisplay::Stream() {
    if (!EnsureEvent() || m_window->Connect(m_address, IApplicationInstance::CONNECT_WRITE_STREAM,
                                            kConnectSeconds) != 0) {
        std::fprintf(stderr, "display producer: no stream to %s\n", m_address.c_str());
        return false;
    }
    // An empty stream file marks that the write stream is open.
    Note("stream", "");
    return true;
}

void StandInDisplay::Frames(uint32_t count, uint32_t width, uint32_t height, uint8_t rotation,
                            double fps, bool moving, uint32_t rgb) {
    std::vector<unsigned char> frame;
    auto start = std::chrono::steady_clock::now();
    uint32_t written = 0;
    // A count of 0 keeps the loop going until it is stopped or a write fails.
    for (uint32_t i = 0; count == 0 || i < count; ++i) {
        if (m_stop || StopSignalPending()) {
            break;
        }
        // Frame i is due at start + i/fps, so at 25 fps frame 3 waits until 120 ms after start.
        // The deadlines are absolute, so one slow frame does not delay the later ones.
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
    // Written even when the loop broke early, and holds only the frames that actually went out.
    Note("frames", std::to_string(written));
}

// Fails when there is no connection (never opened, or closed) or when WriteStream reports an
// error; both cases leave the ended file.
bool StandInDisplay::Write(const unsigned char* data, size_t len) {
    if (!m_window ||
        m_window->WriteStream(reinterpret_cast<const char*>(data), static_cast<int>(len)) < 0) {
        Note("ended", "");
        return false;
    }
    return true;
}

int StandInDisplay::Run(const std::vector<std::string>& steps) {
    // A missing argument reads as "0", so a truncated step runs with zeros instead of failing.
    auto arg = [&steps](size_t i) { return i < steps.size() ? steps[i] : std::string("0"); };
    auto number = [&arg](size_t i, int base = 10) {
        return std::strtoul(arg(i).c_str(), nullptr, base);
    };
    // i advances by the step's own word count: its name plus its arguments.
    for (size_t i = 0; i < steps.size();) {
        const std::string& step = steps[i];
        if (step == "display") {
            DisplayInfoRecord display;
            display.deviceID = std::atoi(arg(i + 1).c_str());
            display.width = std::atoi(arg(i + 2).c_str());
            display.height = std::atoi(arg(i + 3).c_str());
            display.bytesPixel = std::atoi(arg(i + 4).c_str());
            display.baseSize = std::atoi(arg(i + 5).c_str());
            if (!Display(display)) {
                return 1;
            }
            i += 6;
        } else if (step == "stream") {
            if (!Stream()) {
                return 1;
            }
            i += 1;
        } else if (step == "frames") {
            uint32_t width = 0;
            uint32_t height = 0;
            // The size must be WIDTHxHEIGHT, such as "640x480"; anything else ends the run with 2.
            if (std::sscanf(arg(i + 2).c_str(), "%ux%u", &width, &height) != 2) {
                std::fprintf(stderr, "display producer: bad size %s\n", arg(i + 2).c_str());
                return 2;
            }
            Frames(static_cast<uint32_t>(number(i + 1)), width, height,
                   static_cast<uint8_t>(number(i + 3)), std::strtod(arg(i + 4).c_str(), nullptr),
                   arg(i + 5) == "moving", static_cast<uint32_t>(number(i + 6, 16)));
            i += 7;
        } else if (step == "raw") {
            std::vector<unsigned char> bytes = FromHex(arg(i + 1));
            // The result is not checked. A failed write leaves the ended file, but the run goes
            // on.
            Write(bytes.data(), bytes.size());
            i += 2;
        } else if (step == "close") {
            // Destroying the instance closes the event and stream connections together. A later
            // display or stream step connects afresh.
            m_window.reset();
            i += 1;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(number(i + 1)));
            i += 2;
        } else {
            std::fprintf(stderr, "display producer: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace test
}  // namespace Vesk
