#include "enforce/template.h"

// Placeholder until the template language lands.
namespace corvane::enforce {

std::string TemplateError::text() const { return message; }

std::expected<std::string, TemplateError> expand_template(std::string_view, const TemplateValues&) {
  return std::unexpected(TemplateError{TemplateError::Kind::Invalid, "not built yet"});
}

} // namespace corvane::enforce
