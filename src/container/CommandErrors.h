#pragma once

#include <exception>
#include <string>

// Says in words what ended a command: a read or write error, with the call
// that failed and the system's reason, or too little memory, with the file
// it happened on. fileInProgress may be empty.
std::string DescribeCommandError(std::exception_ptr error, const std::string& fileInProgress);

// The reason alone, for an error outside a command.
std::string DescribeError(std::exception_ptr error);
