// Wire facts of the daemon's messages that a peer built from the same schema relies on: the
// odd field numbers, the string/bytes split, and empty messages for default values.
#include <gtest/gtest.h>

#include <string>

#include "IVeskDaemonService/h/VeskDaemonService.pb.h"

namespace Vesk {
namespace test {
namespace {

namespace pb = Vesk::protobuf::Daemon;

TEST(VeskDaemonMessages, FieldNumbersOnTheWire) {
    pb::StringResult text;
    text.set_result("a");
    EXPECT_EQ(text.SerializeAsString(), std::string("\x12\x01"
                                                    "a",
                                                    3));
    pb::StringResult fromField1;
    ASSERT_TRUE(
        fromField1.ParseFromString(std::string("\x0a\x01"
                                               "a",
                                               3)));
    EXPECT_EQ(fromField1.result(), "");

    pb::ConfigPair pair;
    pair.set_result(true);
    EXPECT_EQ(pair.SerializeAsString(), std::string("\xa0\x06\x01", 3));
    pb::ConfigMap map;
    map.set_result(true);
    EXPECT_EQ(map.SerializeAsString(), std::string("\xa0\x06\x01", 3));

    pb::IntResult status;
    status.set_result(-1);
    EXPECT_EQ(status.ByteSizeLong(), 11u);
    status.set_result(0);
    EXPECT_EQ(status.ByteSizeLong(), 0u);
    EXPECT_EQ(pb::GetAppResolutionsParameter().ByteSizeLong(), 0u);
}

TEST(VeskDaemonMessages, StringFieldsMustBeUtf8AndContentIsBytes) {
    std::string invalid("\xff\xfe\x00", 3);
    pb::SaveIconParameter icon;
    icon.set_packagename("com.a");
    icon.set_content(invalid);
    pb::SaveIconParameter back;
    ASSERT_TRUE(back.ParseFromString(icon.SerializeAsString()));
    EXPECT_EQ(back.content(), invalid);

    // Field 1 (packageName) holding the same bytes.
    std::string badName = std::string("\x0a\x03", 2) + invalid;
    EXPECT_FALSE(back.ParseFromString(badName));
}

}  // namespace
}  // namespace test
}  // namespace Vesk
