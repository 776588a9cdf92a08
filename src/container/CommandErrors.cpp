#include "CommandErrors.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace {

std::string FileLine(const std::string& path) {
    return path.empty() ? std::string() : "\n\nFile: " + path;
}

} // namespace

std::string DescribeCommandError(std::exception_ptr error, const std::string& fileInProgress,
                                 int systemError) {
    try {
        std::rethrow_exception(error);
    } catch (int) {
        std::string text = "A read or write error stopped the command." + FileLine(fileInProgress);
        if (systemError != 0) {
            text += std::string("\nReason: ") + std::strerror(systemError);
        }
        return text + "\n\nFiles handled before it keep their new state; later files were "
                      "not touched.";
    } catch (const std::bad_alloc&) {
        return "There is not enough memory: the file is too large to be held in memory at once." +
               FileLine(fileInProgress);
    } catch (const std::exception& e) {
        return e.what() + FileLine(fileInProgress);
    } catch (...) {
        return "An unexpected error stopped the command." + FileLine(fileInProgress);
    }
}
