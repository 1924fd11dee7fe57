// Numbers as RethinkDB writes them in answers, error texts, to_json_string
// and coerce_to("string"): whole numbers up to 2^53 as integers, any other
// in the digits its JSON writer picks (Grisu2, which is not always the
// shortest form that reads back) laid out as that writer lays them out:
// "1e21", "10000000000000000.0", "0.000001", "1e-7", "-0.0".
#pragma once

#include <string>

namespace plexora::docserver {

void AppendNumberText(std::string& out, double d);

}  // namespace plexora::docserver
