// The messages of the file service and the FUSE back end as bytes on the wire. The Android
// side has its own copy of the schemas, and the stand-in shares ours, so only a byte-for-byte
// check notices a field number or type that drifted.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "android/h/FileService.pb.h"
#include "android/h/FuseService.pb.h"
#include "tests/android/support/WireBytes.h"

namespace Vesk {
namespace test {
namespace {

namespace file = Vesk::protobuf::File;
namespace fuse = Vesk::protobuf::Fuse;

// Uses the same scheme as the Android messages: each case encodes one message and compares it with
// the expected hex. Default values are not written, so an all-default message encodes to nothing.
TEST(FileFuseMessages, SerializeWithTheAgreedNumbersAndTypes) {
    struct Case {
        const char* what;
        std::function<std::string()> encode;
        const char* hex;
    } cases[] = {
        {"StartShareMultiImagesToGuest: parallel lists, the sizes packed",
         [] {
             file::StartShareMultiImagesToGuest m;
             // Repeated strings get a key for each element: 0a 01 31, then 0a 01 32.
             m.add_imageids("1");
             m.add_imageids("2");
             m.add_imagenames("a");
             m.add_imagesizes(1);
             // The sizes travel packed, as one field 3 of three bytes: 01 for 1 and ac 02 for 300.
             m.add_imagesizes(300);
             m.set_packagename("p");
             m.add_checksums("c");
             return Bytes(m);
         },
         "0a 01 31 0a 01 32 12 01 61 1a 03 01 ac 02 22 01 70 2a 01 63"},
        {"StartShareFileToGuest: the size third, the checksum last",
         [] {
             file::StartShareFileToGuest m;
             m.set_fileid("i");
             m.set_filename("n");
             // Field 3 is a varint, 18 05, set between the strings of fields 2 and 4.
             m.set_filesize(5);
             m.set_packagename("p");
             m.set_mimetype("m");
             m.set_checksum("c");
             return Bytes(m);
         },
         "0a 01 69 12 01 6e 18 05 22 01 70 2a 01 6d 32 01 63"},
        {"ReadDataFromGuest",
         [] {
             file::ReadDataFromGuest m;
             m.set_fileid("i");
             m.set_offset(2);
             m.set_size(3);
             return Bytes(m);
         },
         "0a 01 69 10 02 18 03"},
        {"IsSupportShare, all defaults: no bytes", [] { return Bytes(file::IsSupportShare()); },
         ""},
        {"BufferReturn with code 0 and no buffer: no bytes",
         [] { return Bytes(fuse::BufferReturn()); }, ""},
        {"BufferReturn, a negative code as a ten-byte varint",
         [] {
             fuse::BufferReturn m;
             // The code is sign-extended to ten bytes, fe ff through 01. The buffer's length is
             // given because it starts with a zero byte.
             m.set_errorcode(-2);
             m.set_buffer(std::string("\0\1", 2));
             return Bytes(m);
         },
         "08 fe ff ff ff ff ff ff ff ff 01 12 02 00 01"},
        {"OpenParameters of a plain open: no withmode, no mode",
         [] {
             fuse::OpenParameters m;
             m.set_path("/a");
             // withmode false and mode 0 are not written, so the bytes end after flags.
             m.set_flags(2);
             return Bytes(m);
         },
         "0a 02 2f 61 10 02"},
        {"OpenParameters of a create",
         [] {
             fuse::OpenParameters m;
             m.set_withmode(true);
             // 0600 octal is 384. Its low seven bits are zero, giving 80, and 384 >> 7 is 3,
             // giving 03.
             m.set_mode(0600);
             return Bytes(m);
         },
         "18 01 20 80 03"},
        {"MknodParameters: rdev 32 bits",
         [] {
             fuse::MknodParameters m;
             m.set_mode(1);
             // Five bytes ending in 0f show rdev is written unsigned; a signed 32-bit field would
             // take the value as -1 and write ten bytes.
             m.set_rdev(0xffffffffu);
             return Bytes(m);
         },
         "10 01 18 ff ff ff ff 0f"},
        {"UtimensParameters",
         [] {
             fuse::UtimensParameters m;
             // The keys start at 10, which is field 2: field 1 is left unset, so nothing is
             // written for it.
             m.set_tvsec1(1);
             m.set_tvnsec1(2);
             m.set_tvsec2(3);
             m.set_tvnsec2(4);
             return Bytes(m);
         },
         "10 01 18 02 20 03 28 04"},
        {"WriteParameters",
         [] {
             fuse::WriteParameters m;
             m.set_fh(1);
             m.set_size(2);
             m.set_offset(3);
             // Field 4 is length-delimited: 22 02, then the two characters.
             m.set_buffer("ab");
             return Bytes(m);
         },
         "08 01 10 02 18 03 22 02 61 62"},
        {"FhReturn",
         [] {
             fuse::FhReturn m;
             m.set_errorcode(1);
             // errorcode and fh are fields 1 and 2, both varints.
             m.set_fh(2);
             return Bytes(m);
         },
         "08 01 10 02"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.encode(), c.hex) << c.what;
    }
}

}  // namespace
}  // namespace test
}  // namespace Vesk
