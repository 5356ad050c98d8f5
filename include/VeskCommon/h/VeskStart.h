// Base of the role objects: the program entry picks one by the role word, runs Start with
// the rest of the command line and calls Stop after it returns.
#ifndef VESK_COMMON_VESKSTART_H
#define VESK_COMMON_VESKSTART_H

namespace Vesk {

class VeskStart {
public:
    // Runs the role to its end; returns the process exit code.
    virtual int Start(int argc, char** argv) = 0;
    virtual void Stop() = 0;
    virtual ~VeskStart() = default;
};

}  // namespace Vesk

#endif  // VESK_COMMON_VESKSTART_H
