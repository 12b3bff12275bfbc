// Failures of the system that this machine does not give on demand, for the tool's capture
// writer and the launcher's record, preloaded into the program (LD_PRELOAD) by the tests that
// need them; the program itself is the one that ships. Each is chosen by an environment variable:
//
//   FFC_FAULT_NO_GETRANDOM=1        getrandom() fails with ENOSYS, as on a kernel before 3.17
//   FFC_FAULT_CLOSE_EIO=PREFIX      close() of a file whose name begins with PREFIX closes it and
//                                   then reports EIO, as a network filesystem does when the
//                                   data it was given never reached the server
//   FFC_FAULT_FCLOSE_EIO=PREFIX     fclose() of a stream on a file whose name begins with PREFIX
//                                   closes it and then reports EIO, the same failure seen
//                                   through the C library's streams (whose own close of the
//                                   descriptor is not one a preloaded close() sees)
//   FFC_FAULT_RENAME_AFTER_STAT=PREFIX:VICTIM
//                                   the first fstat() of a descriptor, or fstatat() of a name,
//                                   whose base name begins with PREFIX renames the file VICTIM
//                                   onto that name once it has returned: another process's
//                                   rename in the moment after a look at an entry
//
// Every other call goes through to the C library.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Whether the base name of what fd is open on begins with prefix.
bool names_begin(int fd, const char* prefix)
{
    char link[64];
    char target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    const char* slash = std::strrchr(target, '/');
    const char* name = slash == nullptr ? target : slash + 1;
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Where fd is open, into path; false if unknown.
bool path_of(int fd, char (&path)[PATH_MAX])
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    return true;
}

// FFC_FAULT_RENAME_AFTER_STAT: renames the victim onto path if its base name begins with the
// prefix, the first time only.
void rename_after_stat(const char* path)
{
    static bool done = false;
    const char* setting = std::getenv("FFC_FAULT_RENAME_AFTER_STAT");
    const char* colon = setting == nullptr ? nullptr : std::strchr(setting, ':');
    if (done || colon == nullptr) {
        return;
    }
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    if (std::strncmp(name, setting, static_cast<std::size_t>(colon - setting)) != 0) {
        return;
    }
    done = true;
    std::rename(colon + 1, path);
}

}  // namespace

extern "C" {

int fstat(int fd, struct stat* st)
{
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    const int result = real(fd, st);
    char path[PATH_MAX];
    if (std::getenv("FFC_FAULT_RENAME_AFTER_STAT") != nullptr && path_of(fd, path)) {
        rename_after_stat(path);
    }
    return result;
}

int fstatat(int folder, const char* name, struct stat* st, int flags)
{
    static const auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
    const int result = real(folder, name, st, flags);
    char path[PATH_MAX];
    if (std::getenv("FFC_FAULT_RENAME_AFTER_STAT") != nullptr && path_of(folder, path) &&
        std::strlen(path) + 1 + std::strlen(name) < sizeof path) {
        std::strcat(path, "/");
        std::strcat(path, name);
        rename_after_stat(path);
    }
    return result;
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags)
{
    if (std::getenv("FFC_FAULT_NO_GETRANDOM") != nullptr) {
        errno = ENOSYS;
        return -1;
    }
    static const auto real = next<ssize_t (*)(void*, size_t, unsigned int)>("getrandom");
    return real(buffer, length, flags);
}

int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    const char* prefix = std::getenv("FFC_FAULT_CLOSE_EIO");
    const bool fails = prefix != nullptr && *prefix != '\0' && names_begin(fd, prefix);
    const int result = real(fd);
    if (fails && result == 0) {
        errno = EIO;
        return -1;
    }
    return result;
}

int fclose(std::FILE* stream)
{
    static const auto real = next<int (*)(std::FILE*)>("fclose");
    const char* prefix = std::getenv("FFC_FAULT_FCLOSE_EIO");
    const bool fails = prefix != nullptr && *prefix != '\0' && stream != nullptr &&
                       names_begin(::fileno(stream), prefix);
    const int result = real(stream);
    if (fails && result == 0) {
        errno = EIO;
        return EOF;
    }
    return result;
}

}  // extern "C"
