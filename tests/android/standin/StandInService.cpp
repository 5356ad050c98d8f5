#include "tests/android/standin/StandInService.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "link/host/VeskFileSystemHelper.h"
#include "link/wire/LinkCommon.h"
#include "link/wire/LinkMessage.h"
#include "tests/android/standin/StandInFiles.h"
#include "tests/android/standin/StandInSwitches.h"

namespace Vesk {
namespace test {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// A field 1 of length 127 of which one byte follows: no message parses it.
const char kGarbage[] = {0x0a, 0x7f, 'x'};

// The bytes a"b followed by a newline become "a\x22b\x0a". The buffer holds backslash, x, two
// digits and the terminator.
std::string Quote(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    return out + "\"";
}

// An index of -1 reads a singular field; any other index reads that element of a repeated field.
// Kinds not listed, such as enum, float and double, print as "?".
std::string FieldValue(const Message& msg, const FieldDescriptor* field, int index) {
    const Reflection* r = msg.GetReflection();
    bool rep = index >= 0;
    switch (field->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
            return std::to_string(rep ? r->GetRepeatedInt32(msg, field, index)
                                      : r->GetInt32(msg, field));
        case FieldDescriptor::CPPTYPE_UINT32:
            return std::to_string(rep ? r->GetRepeatedUInt32(msg, field, index)
                                      : r->GetUInt32(msg, field));
        case FieldDescriptor::CPPTYPE_INT64:
            return std::to_string(rep ? r->GetRepeatedInt64(msg, field, index)
                                      : r->GetInt64(msg, field));
        case FieldDescriptor::CPPTYPE_UINT64:
            return std::to_string(rep ? r->GetRepeatedUInt64(msg, field, index)
                                      : r->GetUInt64(msg, field));
        case FieldDescriptor::CPPTYPE_BOOL:
            return (rep ? r->GetRepeatedBool(msg, field, index) : r->GetBool(msg, field)) ? "true"
                                                                                          : "false";
        case FieldDescriptor::CPPTYPE_STRING:
            return Quote(rep ? r->GetRepeatedString(msg, field, index) : r->GetString(msg, field));
        // Nested messages recurse, so a sub-message with a=1 and b=2 shows as {a=1 b=2}. An unset
        // singular sub-message shows its defaults.
        case FieldDescriptor::CPPTYPE_MESSAGE:
            return "{" +
                   DescribeRequest(rep ? r->GetRepeatedMessage(msg, field, index)
                                       : r->GetMessage(msg, field)) +
                   "}";
        default:
            return "?";
    }
}

}  // namespace

// Walks the fields in declaration order and prints every singular field, set or not. A repeated
// field prints one name=value per element, and nothing when it is empty.
std::string DescribeRequest(const Message& request) {
    const google::protobuf::Descriptor* type = request.GetDescriptor();
    std::string out;
    for (int i = 0; i < type->field_count(); ++i) {
        const FieldDescriptor* field = type->field(i);
        int count = field->is_repeated() ? request.GetReflection()->FieldSize(request, field) : 1;
        for (int k = 0; k < count; ++k) {
            if (!out.empty()) {
                out += ' ';
            }
            out += field->name() + "=" + FieldValue(request, field, field->is_repeated() ? k : -1);
        }
    }
    return out;
}

// Chosen over the generic overload for Void requests because it matches the exact type, so the
// journal shows just value=N.
std::string DescribeRequest(const Vesk::protobuf::link::Void& request) {
    return "value=" + std::to_string(request.value());
}

// ---- StandInContext ----

StandInContext::StandInContext(const std::string& dir) : m_dir(dir) {}

StandInContext::~StandInContext() {
    if (m_journalFd >= 0) {
        close(m_journalFd);
    }
}

bool StandInContext::Open() {
    std::string path = JoinPath(m_dir, STANDIN_JOURNAL);
    // O_APPEND keeps an existing journal and puts each write at its end. O_CLOEXEC keeps the
    // descriptor out of child processes.
    m_journalFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return m_journalFd >= 0;
}

void StandInContext::Journal(const std::string& line) {
    std::string text = line + "\n";
    // The lock serialises writers from the event-loop thread and the pool threads.
    std::lock_guard<std::mutex> lock(m_journalMutex);
    // One write per line: a reader never sees two lines mixed.
    if (write(m_journalFd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        // A short or failed write is reported on stderr, and the call is still answered.
        std::perror("stand-in journal");
    }
}

std::vector<std::vector<std::string>> StandInContext::RuleLines() const {
    std::vector<std::vector<std::string>> lines;
    // A missing rules file yields no lines, because reading from the stream simply fails.
    std::ifstream in(JoinPath(m_dir, STANDIN_RULES));
    std::string line;
    while (std::getline(in, line)) {
        // Everything from the first '#' onward is cut before splitting on whitespace, so "window1
        // 3 delay 50 # slow" gives four words.
        std::istringstream text(line.substr(0, line.find('#')));
        std::vector<std::string> words;
        for (std::string word; text >> word;) {
            words.push_back(word);
        }
        if (!words.empty()) {
            lines.push_back(std::move(words));
        }
    }
    return lines;
}

namespace {

// The action a rule word names; false for none.
bool ParseAction(const std::string& word, StandInRule::Action* action) {
    static const std::pair<const char*, StandInRule::Action> kActions[] = {
        {"status", StandInRule::STATUS}, {"garbage", StandInRule::GARBAGE},
        {"empty", StandInRule::EMPTY},   {"code", StandInRule::CODE},
        {"drop", StandInRule::DROP},     {"delay", StandInRule::DELAY},
    };
    for (const auto& known : kActions) {
        if (word == known.first) {
            *action = known.second;
            return true;
        }
    }
    return false;
}

}  // namespace

// A line matches when its link word equals link and its method word is "*", the decimal id, or the
// name. Lines with fewer than three words are skipped. So is a line with an unknown action, or a
// delay whose follow-up is unknown, delay or drop; a later line may then still match.
StandInRule StandInContext::FindRule(const std::string& link, uint32_t method,
                                     const char* name) const {
    for (const std::vector<std::string>& words : RuleLines()) {
        if (words.size() < 3 || words[0] != link ||
            (words[1] != "*" && words[1] != std::to_string(method) &&
             (name == nullptr || words[1] != name))) {
            continue;
        }
        StandInRule rule;
        // The fourth word is read through atoi and is 0 when absent or not a number; "window1 5
        // status -3" gives STATUS with value -3.
        rule.value = words.size() > 3 ? std::atoi(words[3].c_str()) : 0;
        if (!ParseAction(words[2], &rule.action)) {
            std::fprintf(stderr, "stand-in: unknown rule action %s\n", words[2].c_str());
            continue;
        }
        // "window1 * delay 200 code 7" gives DELAY 200, then CODE 7. With only four words, then
        // stays NONE and the late answer is the normal one.
        if (rule.action == StandInRule::DELAY && words.size() > 4) {
            if (!ParseAction(words[4], &rule.then) || rule.then == StandInRule::DELAY ||
                rule.then == StandInRule::DROP) {
                std::fprintf(stderr, "stand-in: unknown late action %s\n", words[4].c_str());
                continue;
            }
            rule.thenValue = words.size() > 5 ? std::atoi(words[5].c_str()) : 0;
        }
        return rule;
    }
    // No match gives NONE, which means the call is answered as usual.
    return StandInRule();
}

// ---- StandInService ----

StandInService::StandInService(const std::string& serverName, const std::string& link,
                               StandInContext& context)
    : Service(serverName), m_link(link), m_context(context) {}

StandInService::~StandInService() {
    // Stops the server before the members its dispatch uses are destroyed.
    StopServer();
}

int StandInService::Serve() {
    // The address comes from GetSocketAddress on the link name, the same lookup the display client
    // makes, so both reach one socket.
    return EstablishEventServer(VeskFileSystemHelper::GetInstance()->GetSocketAddress(m_link),
                                SERVER_BACKGROUND, AUTH_STRING);
}

void StandInService::JournalCall(const Call& call, const std::string& request) {
    // The link numbers synchronous calls from 1 and sends every one-way call as 0.
    bool sync = call.callid() != 0;
    // A name from the subclass replaces the id, giving lines such as "desk GetInfo async pool
    // id=3".
    const char* name = MethodName(call.methodid());
    std::string line = m_link + " " + (name != nullptr ? name : std::to_string(call.methodid())) +
                       (sync ? " sync" : " async") + (call.runinpool() ? " pool" : " nopool");
    m_context.Journal(request.empty() ? line : line + " " + request);
}

// The call is journaled before any rule applies, so dropped and delayed calls show up too.
void StandInService::Dispatch(Call& call, Result& result) {
    auto method = m_methods.find(call.methodid());
    std::string request;
    bool parsed = false;
    if (method == m_methods.end()) {
        request = "<unknown method>";
    } else if (method->second.describe(call.params(), &request)) {
        parsed = true;
    } else {
        request = "<unparsed " + std::to_string(call.params().size()) + " bytes>";
    }
    JournalCall(call, request);

    StandInRule rule = m_context.FindRule(m_link, call.methodid(), MethodName(call.methodid()));
    if (rule.action == StandInRule::DROP) {
        // Cuts every client of the link and leaves result untouched.
        CutConnections(m_link);
        return;
    }
    if (rule.action == StandInRule::DELAY) {
        std::this_thread::sleep_for(std::chrono::milliseconds(rule.value));
        StandInRule late;
        late.action = rule.then;
        late.value = rule.thenValue;
        // The rule becomes its follow-up, so "delay 100 status 5" answers as "status 5" would,
        // only 100 ms late.
        rule = late;
    }
    // Unknown methods and unparsed requests get status -1 and no payload. This check comes after
    // drop and delay, so those rules still apply to them.
    if (!parsed) {
        result.set_status(-1);
        return;
    }
    Answer answer(rule);
    // The handler runs under every rule, garbage and empty included, so its side effects always
    // happen; only its payload may be discarded.
    method->second.handle(call.params(), answer);
    switch (rule.action) {
        case StandInRule::GARBAGE:
            result.set_payload(kGarbage, sizeof(kGarbage));
            break;
        case StandInRule::EMPTY:
            break;
        // NONE (including a delay without a follow-up), CODE and STATUS all send the handler's
        // reply. Under CODE, the handler has already applied the new code through Answer::Code.
        default:
            result.set_payload(answer.Payload());
            break;
    }
    if (rule.action == StandInRule::STATUS) {
        // The link status is set while the handler's payload is still sent.
        result.set_status(rule.value);
    }
}

}  // namespace test
}  // namespace Vesk
