// Sets or removes an environment variable for the life of the object.
#pragma once

#include <cstdlib>
#include <string>

namespace jt_test {

class EnvVar {
  public:
    // A null value removes the variable for the scope.
    EnvVar(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    EnvVar(const char *name, const std::string &value) : EnvVar(name, value.c_str()) {}
    ~EnvVar() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    EnvVar(const EnvVar &) = delete;
    EnvVar &operator=(const EnvVar &) = delete;

  private:
    std::string name_;
    bool had_;
    std::string old_;
};

}  // namespace jt_test
