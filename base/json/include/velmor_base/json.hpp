#pragma once
// nlohmann::json and nlohmann::ordered_json. Where VELMOR_JSON_SHARED_INSTANCES is defined, the
// members this tree's optimised code calls out of line (making, copying, comparing and destroying
// values, the serializer, the parsers of strings, character buffers and streams) are compiled
// once, in velmor_json, not in every object that uses them. Any other member stays implicit: an
// object that calls it out of line compiles its own copy, so none is ever left undefined.

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#if defined(VELMOR_JSON_SHARED_INSTANCES)
// velmor_json defines VELMOR_JSON_INSTANCES_HERE to define the members every other object declares.
#if defined(VELMOR_JSON_INSTANCES_HERE)
#define VELMOR_JSON_INSTANCE template
#else
#define VELMOR_JSON_INSTANCE extern template
#endif

#define VELMOR_JSON_VALUE_MEMBERS(J)                                                   \
  VELMOR_JSON_INSTANCE J::json_value::json_value(J::value_t);                          \
  VELMOR_JSON_INSTANCE void J::json_value::destroy(J::value_t);                        \
  VELMOR_JSON_INSTANCE J::basic_json(J::initializer_list_t, bool, J::value_t);         \
  VELMOR_JSON_INSTANCE J::basic_json(const J&);                                        \
  VELMOR_JSON_INSTANCE J::~basic_json();                                               \
  VELMOR_JSON_INSTANCE J::string_t J::dump(int, char, bool, J::error_handler_t) const; \
  VELMOR_JSON_INSTANCE const char* J::type_name() const noexcept;                      \
  VELMOR_JSON_INSTANCE bool J::empty() const noexcept;                                 \
  VELMOR_JSON_INSTANCE J::size_type J::size() const noexcept;                          \
  VELMOR_JSON_INSTANCE const J::binary_t& J::get_binary() const;                       \
  VELMOR_JSON_INSTANCE J& J::at(J::size_type);                                         \
  VELMOR_JSON_INSTANCE const J& J::at(J::size_type) const;                             \
  VELMOR_JSON_INSTANCE const J& J::at(const J::object_t::key_type&) const;             \
  VELMOR_JSON_INSTANCE J& J::operator[](J::size_type);                                 \
  VELMOR_JSON_INSTANCE const J& J::operator[](J::size_type) const;                     \
  VELMOR_JSON_INSTANCE J& J::operator[](J::object_t::key_type);                        \
  VELMOR_JSON_INSTANCE const J& J::operator[](const J::object_t::key_type&) const;     \
  VELMOR_JSON_INSTANCE void J::push_back(J&&);                                         \
  VELMOR_JSON_INSTANCE void J::push_back(const J&);                                    \
  VELMOR_JSON_INSTANCE void J::push_back(J::initializer_list_t);                       \
  VELMOR_JSON_INSTANCE void J::erase(J::size_type);                                    \
  VELMOR_JSON_INSTANCE void J::update(J::const_iterator, J::const_iterator, bool);     \
  VELMOR_JSON_INSTANCE bool J::operator==(const J&) const noexcept;                    \
  VELMOR_JSON_INSTANCE bool J::operator!=(const J&) const noexcept;                    \
  VELMOR_JSON_INSTANCE std::partial_ordering J::operator<=>(const J&) const noexcept;  \
  VELMOR_JSON_INSTANCE void nlohmann::detail::serializer<J>::dump(const J&, bool, bool, unsigned, unsigned)

// The members of the lexer and the parser of value type J reading input adapter A.
#define VELMOR_JSON_PARSER_MEMBERS(J, A)                                                                \
  VELMOR_JSON_INSTANCE nlohmann::detail::lexer<J, A>::token_type nlohmann::detail::lexer<J, A>::scan(); \
  VELMOR_JSON_INSTANCE std::string nlohmann::detail::lexer<J, A>::get_token_string() const;             \
  VELMOR_JSON_INSTANCE void nlohmann::detail::parser<J, A>::parse(bool, J&);                            \
  VELMOR_JSON_INSTANCE std::string nlohmann::detail::parser<J, A>::exception_message(                   \
      nlohmann::detail::lexer_base<J>::token_type, const std::string&)

#define VELMOR_JSON_MEMBERS(J)                                                                          \
  VELMOR_JSON_VALUE_MEMBERS(J);                                                                         \
  VELMOR_JSON_PARSER_MEMBERS(J, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>); \
  VELMOR_JSON_PARSER_MEMBERS(J, nlohmann::detail::iterator_input_adapter<const char*>);                 \
  VELMOR_JSON_PARSER_MEMBERS(J, nlohmann::detail::input_stream_adapter)

VELMOR_JSON_MEMBERS(nlohmann::json);
VELMOR_JSON_MEMBERS(nlohmann::ordered_json);

#undef VELMOR_JSON_MEMBERS
#undef VELMOR_JSON_PARSER_MEMBERS
#undef VELMOR_JSON_VALUE_MEMBERS
#undef VELMOR_JSON_INSTANCE
#endif
