#pragma once

#include <stdexcept>
#include <string>

namespace TervaneTool {

/// A failure the tool explains in its own words (bad arguments, missing models).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace TervaneTool
