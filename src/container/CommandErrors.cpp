/*
 * Turns a caught exception into message text by rethrowing it and letting the catch clauses sort
 * it by type. DescribeCommandError words file and memory errors itself, adds the file in progress,
 * and hands the rest to DescribeError.
 */
#include "CommandErrors.h"

#include "VEKFile.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Empty for an empty path, so callers can append it unconditionally.
std::string FileLine(const std::string& path) {
    return path.empty() ? std::string() : "\n\nFile: " + path;
}

std::string Reason(const FileError& error) {
    // With SystemError zero, strerror would have no failure to name.
    if (error.SystemError != 0) {
        return std::string(error.Operation) + " failed: " + std::strerror(error.SystemError);
    }
    return std::string(error.Operation) + " did less than asked";
}

} // namespace

std::string DescribeCommandError(std::exception_ptr error, const std::string& fileInProgress) {
    try {
        // error must not be null: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(error);
    } catch (const FileError& fileError) {
        return "A read or write error stopped the command." + FileLine(fileInProgress) +
               "\nReason: " + Reason(fileError) +
               "\n\nFiles handled before it keep their new state; later files were not touched.";
    } catch (const std::bad_alloc&) {
        return "There is not enough memory: the file is too large to be held in memory at once." +
               FileLine(fileInProgress);
    } catch (...) {
        return DescribeError(std::current_exception()) + FileLine(fileInProgress);
    }
}

std::string DescribeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FileError& fileError) {
        return Reason(fileError);
    } catch (const std::bad_alloc&) {
        // Caught ahead of its base std::exception, whose handler would show the library's what()
        // text instead.
        return "There is not enough memory.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unexpected error occurred.";
    }
}
