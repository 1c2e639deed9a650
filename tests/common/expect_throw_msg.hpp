// EXPECT_THROW_MSG(statement, ExceptionType, "exact message"): the statement throws exactly that
// type (or a subclass) and what() equals the message. Messages are observable behaviour, so error
// tests check both.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Runs the statement once inside a try block and turns each outcome into a non-fatal gtest check,
// so the test goes on after a mismatch. The handler for the expected type must stay ahead of the
// std::exception one, which would otherwise catch derived types first and report them as wrong.
// Both handlers set the flag, so the final check fires only when nothing was thrown. An exception
// not derived from std::exception or the expected type passes through to the caller. A comma in
// the statement outside parentheses would split it into extra macro arguments.
#define EXPECT_THROW_MSG(statement, ExceptionType, expected_message)                    \
  do {                                                                                  \
    bool korvane_thrown_ = false;                                                       \
    try {                                                                               \
      statement;                                                                        \
    } catch (const ExceptionType& korvane_e_) {                                         \
      korvane_thrown_ = true;                                                           \
      EXPECT_EQ(std::string(korvane_e_.what()), std::string(expected_message));         \
    } catch (const std::exception& korvane_e_) {                                        \
      korvane_thrown_ = true;                                                           \
      ADD_FAILURE() << #statement " threw another exception than " #ExceptionType ": "  \
                    << korvane_e_.what();                                               \
    }                                                                                   \
    if (!korvane_thrown_) ADD_FAILURE() << #statement " did not throw " #ExceptionType; \
  } while (false)
