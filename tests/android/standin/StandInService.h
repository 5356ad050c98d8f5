// What every link of the stand-in Android side is made of: the context they share (the
// journal and the rules of StandInFiles.h) and the server base, a link server with a method
// table that journals each call, asks the rules how to misbehave and otherwise answers with
// what the method's handler replies. A new link of the stand-in is a subclass that fills its
// method table in its constructor, plus one line in the table of served links
// (AndroidStandIn.cpp).
//
// Threads: Dispatch runs on the server's event-loop thread (calls without the pool flag) or on
// its pool workers (with it), so handlers of pooled methods may run side by side: a subclass
// guards its own state. The context's journal is written under its mutex, one line at a time.
// Ownership: the program's main owns the context and the servers; servers borrow the context,
// which outlives them.
// Peer gone: a client that leaves loses only its replies; "drop" makes the link itself cut its
// clients off.
// Waits: none; every call is answered at once.
#ifndef VESK_TESTS_ANDROID_STANDIN_STANDINSERVICE_H
#define VESK_TESTS_ANDROID_STANDIN_STANDINSERVICE_H

#include <google/protobuf/message.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "VeskLink/h/VeskLink.pb.h"
#include "link/server/Service.h"

namespace Vesk {
namespace test {

// What the rules say about one call.
struct StandInRule {
    enum Action { NONE, STATUS, GARBAGE, EMPTY, CODE, DROP, DELAY };
    Action action = NONE;
    int value = 0;
    // For DELAY: how the late answer is made (NONE: as usual), fixed when the call came.
    Action then = NONE;
    int thenValue = 0;
};

class StandInContext {
public:
    explicit StandInContext(const std::string& dir);
    ~StandInContext();
    StandInContext(const StandInContext&) = delete;
    StandInContext& operator=(const StandInContext&) = delete;

    // Creates the journal (appending to one that exists); false when it cannot.
    bool Open();
    void Journal(const std::string& line);
    // The first rule of the rules file for this call; NONE when none matches or no file. name is
    // the method's name on a link that names its methods, else null.
    StandInRule FindRule(const std::string& link, uint32_t method, const char* name) const;
    // The words of each line of the rules file, its comment cut off; blank lines left out.
    std::vector<std::vector<std::string>> RuleLines() const;
    const std::string& Dir() const { return m_dir; }

private:
    std::string m_dir;
    int m_journalFd = -1;
    std::mutex m_journalMutex;
};

// A request as the journal shows it.
std::string DescribeRequest(const google::protobuf::Message& request);
std::string DescribeRequest(const Vesk::protobuf::link::Void& request);

class StandInService : public Service {
public:
    StandInService(const std::string& serverName, const std::string& link, StandInContext& context);
    ~StandInService() override;

    // Serves the link's address (AUTH_STRING, in the background); 0 or -1.
    int Serve();
    const std::string& Link() const { return m_link; }

protected:
    StandInContext& Context() const { return m_context; }

    // How one call is answered: the handler puts its reply, and takes its own result code
    // through Code so that a "code" rule can replace it.
    class Answer {
    public:
        explicit Answer(const StandInRule& rule) : m_rule(rule) {}
        int Code(int natural) const {
            return m_rule.action == StandInRule::CODE ? m_rule.value : natural;
        }
        void Reply(const google::protobuf::MessageLite& reply) {
            reply.SerializeToString(&m_payload);
        }
        const std::string& Payload() const { return m_payload; }

    private:
        StandInRule m_rule;
        std::string m_payload;
    };

    // Adds method id to the table: its requests parse as Request, and handler answers them.
    template <typename Request>
    void AddMethod(uint32_t id, std::function<void(const Request&, Answer&)> handler) {
        Method& method = m_methods[id];
        method.describe = [](const std::string& params, std::string* text) {
            Request request;
            if (!request.ParseFromString(params)) {
                return false;
            }
            *text = DescribeRequest(request);
            return true;
        };
        method.handle = [handler](const std::string& params, Answer& answer) {
            Request request;
            request.ParseFromString(params);
            handler(request, answer);
        };
    }

    // The name of method id, for a link whose methods have names (the journal shows it, and
    // rules may use it); null for a method without one, and on every link that does not name
    // its methods (the journal shows the id).
    virtual const char* MethodName(uint32_t id) const { return nullptr; }

    void Dispatch(Call& call, Result& result) override;
    // The journal's line for a call, request being its description.
    void JournalCall(const Call& call, const std::string& request);

private:
    struct Method {
        std::function<bool(const std::string&, std::string*)> describe;
        std::function<void(const std::string&, Answer&)> handle;
    };

    std::string m_link;
    StandInContext& m_context;
    std::map<uint32_t, Method> m_methods;  // filled by the constructor, read-only after
};

}  // namespace test
}  // namespace Vesk

#endif  // VESK_TESTS_ANDROID_STANDIN_STANDINSERVICE_H
