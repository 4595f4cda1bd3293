#pragma once
// The raw result of matching a command line against the tree: text values by
// argument identifier and the chosen command below. Typed conversion into
// command values happens in `Cli::from_arg_matches`.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cli::matches {

struct ArgMatches {
    // Identifier -> values in the order given. A flag holds "true" or "false";
    // an argument that was not given (and has no default) is absent.
    std::map<std::string, std::vector<std::string>> values;
    // Primary name of the chosen command and its own matches.
    std::optional<std::pair<std::string, std::shared_ptr<const ArgMatches>>> chosen;

    const std::vector<std::string>* get(const std::string& id) const {
        auto it = values.find(id);
        return it == values.end() ? nullptr : &it->second;
    }
    void choose(std::string name, ArgMatches sub) {
        chosen.emplace(std::move(name), std::make_shared<const ArgMatches>(std::move(sub)));
    }
};

}  // namespace cli::matches
