// JSON value type with a lenient parser and a fixed-layout writer, used for the BM25 model file.
//
// A `JSON` holds one value of seven kinds and owns everything below it. `JSON::Load` reads text
// and never throws for syntax (it reports on std::cerr and returns a fallback value); `dump` and
// `operator<<` write one member per line with six decimals for floats.
//
//   namespace json = vevu::json;
//   json::JSON root;
//   root["_b"] = 0.75;
//   root["_doc_count"] = 2;
//   std::cout << root;  // {\n  "_b" : 0.750000,\n  "_doc_count" : 2\n}
//   json::JSON back = json::JSON::Load("{\"a\" : [1, 2.5]}");
//
// A caller that wants the reports as data, or \u escapes decoded, passes ParseOptions:
//
//   std::vector<std::string> reports;
//   json::ParseOptions options;
//   options.reports = &reports;             // nothing is written on std::cerr
//   options.decode_unicode_escapes = true;  // "\u00e9" becomes the two bytes of U+00E9
//   json::JSON value = json::JSON::Load(text, options);
//
// The parts: the value (value.h), the parser (parse.h) and the writer (write.h). Include this
// file: the value's Load and dump are defined in the other two.
#ifndef VEVUVUVIRIV_NATIVE_JSON_JSON_H_
#define VEVUVUVIRIV_NATIVE_JSON_JSON_H_

#include "native/json/parse.h"  // ParseOptions, JSON::Load
#include "native/json/value.h"  // JSON, Object, Array, json_escape
#include "native/json/write.h"  // JSON::dump, operator<<

#endif  // VEVUVUVIRIV_NATIVE_JSON_JSON_H_
