// The files through which a test and the stand-in Android side (AndroidStandIn) talk, all in
// the directory the test names on the stand-in's command line:
//
//   journal  written by the stand-in: one line per call it receives, in the order its
//            handlers run (calls with the pool flag may run side by side):
//              <link> <method> <sync|async> <pool|nopool>[ <request>]
//            the method by its id, or by its name on a link that names its methods (the
//            desktop service's test server: the names of QUORVA_METHODS);
//            the request as name=value pairs in field order, every field of a singular kind
//            also at its default; strings in double quotes with bytes outside printable ASCII,
//            '"' and '\' as \xHH; repeated fields once per element; messages in braces.
//            "<unparsed N bytes>" for a request that does not parse, "<unknown method>" for an
//            id the link does not serve.
//   rules    written by the test, read by the stand-in at every call: how it misbehaves.
//            One rule a line, "<link> <method|*> <action> [value]", the method by its id or,
//            on a link that names its methods (the desktop service's test server: the names
//            of QUORVA_METHODS), by its name; the first rule that matches the call decides;
//            '#' starts a comment. Actions:
//              status N   answer with link status N (the reply still packed)
//              garbage    answer with a payload that does not parse
//              empty      answer with no payload (every reply field at its default)
//              code N     the service's own result code is N (ErrorCode.code, AppInfo.status...)
//              drop       shut down every connection of the link at once, without answering;
//                         the link keeps listening for new clients
//              delay N    answer as usual, N milliseconds late; "delay N <action> [value]"
//                         answers as that action says (status, garbage, empty or code), N
//                         milliseconds late
//   ready    written by the stand-in once every link it was asked for is served: their names,
//            one a line.
#ifndef VESK_TESTS_ANDROID_STANDIN_STANDINFILES_H
#define VESK_TESTS_ANDROID_STANDIN_STANDINFILES_H

namespace Vesk {
namespace test {

constexpr const char STANDIN_JOURNAL[] = "journal";
constexpr const char STANDIN_RULES[] = "rules";
constexpr const char STANDIN_READY[] = "ready";

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_STANDINFILES_H
