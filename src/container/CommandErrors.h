#pragma once

#include <exception>
#include <string>

// Says in words what ended a command: a read or write error, or too little
// memory, with the file it happened on and, when known, the system's reason
// (systemError is an errno value, 0 when unknown). fileInProgress may be empty.
std::string DescribeCommandError(std::exception_ptr error, const std::string& fileInProgress,
                                 int systemError);
