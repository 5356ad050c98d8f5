// The messages of the Android services as bytes on the wire. The Android side has its own copy
// of the schemas, and the stand-in shares ours, so only a byte-for-byte check notices a field
// number or type that drifted.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "android/h/ApplicationManagerService.pb.h"
#include "android/h/InputService.pb.h"
#include "tests/android/support/WireBytes.h"

namespace Vesk {
namespace test {
namespace {

namespace am = Vesk::protobuf::AppManager;
namespace in = Vesk::protobuf::Input;

// Each case builds a message, encodes it, and compares the result with the hex of the bytes the
// other side expects. A key byte is the field number times eight plus the wire type: 0a is field 1
// length-delimited, 08 is field 1 varint, and a0 06 is the varint 800, which is field 100 varint.
TEST(AndroidMessages, SerializeWithTheAgreedNumbersAndTypes) {
    struct Case {
        const char* what;
        std::function<std::string()> encode;
        const char* hex;
    } cases[] = {
        {"AppInfo, every field; status at 100 as a ten-byte negative",
         [] {
             am::AppInfo m;
             m.set_packagename("p");
             m.set_componentname("c");
             m.set_title("t");
             // The length is given because the bytes begin with a zero, which would end a plain C
             // string; the expected 22 02 00 ff keeps both bytes.
             m.set_icon(std::string("\0\xff", 2));
             m.set_versionname("1");
             m.set_issysapp(true);
             // A negative int32 is sign-extended to 64 bits on the wire, hence ten bytes ending in
             // 01 rather than a single zigzag byte.
             m.set_status(-2);
             return Bytes(m);
         },
         "0a 01 70 12 01 63 1a 01 74 22 02 00 ff 2a 01 31 30 01 "
         "a0 06 fe ff ff ff ff ff ff ff ff 01"},
        {"AppInfo, status 0 is absent", [] { return Bytes(am::AppInfo()); }, ""},
        {"AppListInfo, two entries, status 3",
         [] {
             am::AppListInfo m;
             m.add_appinfo()->set_packagename("a");
             // An entry with no fields set is still written, as 0a 00, so the number of entries
             // survives the trip.
             m.add_appinfo();
             m.set_status(3);
             return Bytes(m);
         },
         "0a 03 0a 01 61 0a 00 a0 06 03"},
        {"LaunchParameters",
         [] {
             am::LaunchParameters m;
             m.set_packagename("p");
             m.set_componentname("c");
             m.set_socketpath("window3");
             return Bytes(m);
         },
         "0a 01 70 12 01 63 1a 07 77 69 6e 64 6f 77 33"},
        {"PackageNameParameters",
         [] {
             am::PackageNameParameters m;
             m.set_packagename("p");
             return Bytes(m);
         },
         "0a 01 70"},
        {"PackageInstallParameters",
         [] {
             am::PackageInstallParameters m;
             m.set_packagepath("/a.apk");
             m.set_installoption(true);
             return Bytes(m);
         },
         "0a 06 2f 61 2e 61 70 6b 10 01"},
        {"PackageUninstallParameters",
         [] {
             am::PackageUninstallParameters m;
             m.set_packagename("p");
             m.set_uninstalloption(true);
             return Bytes(m);
         },
         "0a 01 70 10 01"},
        {"WindowStateParameters, the state first",
         [] {
             am::WindowStateParameters m;
             // It is set in the code before packagename and is field 1, so 08 02 leads. The
             // encoder orders fields by number, not by the order of the calls.
             m.set_windowstate(2);
             m.set_packagename("p");
             return Bytes(m);
         },
         "08 02 12 01 70"},
        {"AppResolutionParameters, one entry",
         [] {
             am::AppResolutionParameters m;
             // The outer key 0a and length 0a are followed by the nested record's ten bytes: 0a 01
             // 70, then 12 05 and the five characters.
             am::AppResolution* r = m.add_appresolution();
             r->set_packagename("p");
             r->set_resolution("1x2x3");
             return Bytes(m);
         },
         "0a 0a 0a 01 70 12 05 31 78 32 78 33"},
        {"AppResolutionParameters, empty", [] { return Bytes(am::AppResolutionParameters()); }, ""},
        {"TouchEvent, every field",
         [] {
             in::TouchEvent m;
             m.set_displayindex(1);
             m.set_action(2);
             m.set_absx(3);
             m.set_absy(4);
             m.set_scrollvalue(5);
             return Bytes(m);
         },
         "08 01 10 02 18 03 20 04 28 05"},
        {"TouchEvent, down at (0,0) on display 0 is empty", [] { return Bytes(in::TouchEvent()); },
         ""},
        {"TouchEvent, a negative position",
         [] {
             in::TouchEvent m;
             // Ten bytes for -1 show absy is a plain signed varint; a zigzag type would give the
             // single byte 01.
             m.set_absy(-1);
             return Bytes(m);
         },
         "20 ff ff ff ff ff ff ff ff ff 01"},
        {"KeyEvent, ctrl held",
         [] {
             in::KeyEvent m;
             m.set_displayindex(1);
             m.set_action(1);
             m.set_keycode(66);
             // 0x1000 is 4096. Its low seven bits are zero, giving 80 with the continuation bit,
             // and 4096 >> 7 is 32, giving 20.
             m.set_metastate(0x1000);
             return Bytes(m);
         },
         "08 01 10 01 18 42 20 80 20"},
        {"KeyEvent, caps lock",
         [] {
             in::KeyEvent m;
             // 0x100000 takes three varint bytes: two zero groups (80 80) and 0x100000 >> 14 = 64,
             // which is 40.
             m.set_metastate(0x100000);
             return Bytes(m);
         },
         "20 80 80 40"},
    };
    for (const Case& c : cases) {
        // The description is streamed in so that a failure names its case, since every case shares
        // this one check.
        EXPECT_EQ(c.encode(), c.hex) << c.what;
    }
}

// Each full name carries the schema's package, so a renamed package fails here even though the
// wire bytes above do not depend on it.
TEST(AndroidMessages, DescriptorsAreRegisteredUnderTheirPackages) {
    const google::protobuf::DescriptorPool* pool =
        google::protobuf::DescriptorPool::generated_pool();
    for (const char* name :
         {"Vesk.protobuf.AppManager.AppInfo", "Vesk.protobuf.AppManager.AppListInfo",
          "Vesk.protobuf.AppManager.LaunchParameters",
          "Vesk.protobuf.AppManager.PackageNameParameters",
          "Vesk.protobuf.AppManager.PackageInstallParameters",
          "Vesk.protobuf.AppManager.PackageUninstallParameters",
          "Vesk.protobuf.AppManager.AppResolution",
          "Vesk.protobuf.AppManager.WindowStateParameters",
          "Vesk.protobuf.AppManager.AppResolutionParameters", "Vesk.protobuf.Input.TouchEvent",
          "Vesk.protobuf.Input.KeyEvent"}) {
        // FindMessageTypeByName gives null for a name the generated pool does not hold.
        EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
