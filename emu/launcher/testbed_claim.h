// What lets the next run remove a testbed that its launcher could not (killed with SIGKILL):
// before anything else of a run, a folder of the launcher's own under TMPDIR (or /tmp), named
// ffc_emu.PID.XXXXXX, which then holds the name of umockdev's testbed folder beside it. A run
// removes the testbed folders so claimed by launchers of its user whose process has ended, and
// nothing else.
//
// Made first, with a write of the room the testbed will take, it is also how a launcher finds out
// that no testbed can be made there (a missing folder, a full disk) and says so, where umockdev
// would end the process and leave its folders.
#ifndef EMU_TESTBED_CLAIM_H
#define EMU_TESTBED_CLAIM_H

#include <cstddef>
#include <string>

namespace emu {

class TestbedClaim {
public:
    TestbedClaim() = default;
    TestbedClaim(const TestbedClaim&) = delete;
    TestbedClaim& operator=(const TestbedClaim&) = delete;
    ~TestbedClaim();  // removes the claim (the testbed removes its own folder)

    // Removes what ended launchers left, then makes this launcher's claim, with room for a
    // testbed of that many modules. False with the reason in error, and nothing made.
    bool make(std::size_t modules, std::string& error);
    // Names the testbed's folder (Testbed::root_dir()) in the claim.
    void claim(const std::string& testbed_folder);
    const std::string& path() const { return path_; }
    // The folder the claim and the testbed are made in (TMPDIR, or /tmp).
    const std::string& parent() const { return parent_; }
    // Removes the testbed the claim names, then the claim: for a run that cannot go on with a
    // testbed half made (whose own removal would not run).
    void remove_with_testbed();

private:
    std::string parent_;
    std::string path_;
};

// Whether the process with this id has ended (no such process any more); false while it lives
// or when that cannot be told.
bool process_ended(long pid);

}  // namespace emu

#endif
