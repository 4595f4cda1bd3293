/*
 * Models each command of the zor tree as a plain struct whose static NAME gives its primary name
 * and whose static each_field template hands every field, with its identifier, to a visitor.
 * Commands with the same arguments inherit a field set from shared_args, so one walk serves
 * several names. LiveCommands and Commands hold the members of `zor live` and of `zor` in a
 * variant, and Live nests the former inside the latter. The parser fills an ArgMatches, checks the
 * chosen name with has_subcommand, then calls Commands::from_arg_matches and renders any error it
 * returns against the whole tree.
 */
#pragma once
// Command values: one plain struct per command, holding its fields in
// declaration order. `each_field` walks the fields with their identifiers; the
// conversion from a match result and the diagnostic text form are built on it,
// so a field added here is picked up by both.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/error.hpp"
#include "cli/matches.hpp"

namespace cli::commands {

using cli::error::Error;
using cli::matches::ArgMatches;

using Text = std::string;
using OptText = std::optional<std::string>;
using OptU64 = std::optional<std::uint64_t>;
using OptPath = std::optional<std::filesystem::path>;
using TextList = std::vector<std::string>;

// Field sets that several commands share; each command adds its own NAME.
namespace shared_args {
// Field set of commune, psyche-download, clear-psyche and list-working; self_id starts as
// std::nullopt.
struct OptionalSelfId {
    OptText self_id;
    // S is deduced from the argument, so the same walk takes a mutable struct when filling it and
    // a const one when printing it. f receives the identifier as a string literal and a reference
    // to the field, so a visitor must accept every field type used in this file.
    template <class S, class F> static void each_field(S& s, F&& f) { f("self_id", s.self_id); }
};
// Shared by live start and revive; live fork declares its own period with the same identifier
// instead of deriving from this.
struct IdAndPeriod {
    Text id;
    OptU64 period;
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); f("period", s.period); }
};
// Shared by the top-level stop and live stop: an optional id beside an all flag that starts false.
struct StopArgs {
    OptText id;
    bool all = false;
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); f("all", s.all); }
};
struct ListArgs {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    // Calls follow declaration order, so any output built on this walk lists all, offline, here
    // and verbose in that order.
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("all", s.all); f("offline", s.offline); f("here", s.here); f("verbose", s.verbose);
    }
};
struct IdAndHasPsyche {
    Text id;
    OptText has_psyche;
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); }
};
struct SpineAndTouch {
    Text spine_id;
    Text touch_id;
    template <class S, class F> static void each_field(S& s, F&& f) { f("spine_id", s.spine_id); f("touch_id", s.touch_id); }
};
// each_field visits nothing, so a walk over whoami, wfk-setup, the hook commands and the others
// built on this yields no fields at all.
struct NoFields {
    template <class S, class F> static void each_field(S&, F&&) {}
};
}  // namespace shared_args

// Members of `zor live`, in tree order.
namespace live_args {
struct Start : shared_args::IdAndPeriod {
    // A static constexpr member rather than a field, so each_field never visits it and it can be
    // read from the type alone, as Start::NAME, without an object.
    static constexpr std::string_view NAME = "start";
};
struct Stop : shared_args::StopArgs {
    static constexpr std::string_view NAME = "stop";
};
struct List : shared_args::ListArgs {
    static constexpr std::string_view NAME = "list";
};
struct Commune : shared_args::OptionalSelfId {
    static constexpr std::string_view NAME = "commune";
};
// Shares no field set, so it declares its own walk; seconds is a plain std::uint64_t, not
// optional, and starts at 0 until it is converted.
struct PulseWait {
    static constexpr std::string_view NAME = "pulse-wait";
    std::uint64_t seconds = 0;
    template <class S, class F> static void each_field(S& s, F&& f) { f("seconds", s.seconds); }
};
struct ListPsyches : shared_args::NoFields {
    static constexpr std::string_view NAME = "list-psyches";
};
struct ContextSave {
    static constexpr std::string_view NAME = "context-save";
    Text self_id;
    // A list keeps every value it was given, in order, since ArgMatches stores a vector per
    // identifier.
    TextList summary;
    template <class S, class F> static void each_field(S& s, F&& f) { f("self_id", s.self_id); f("summary", s.summary); }
};
struct PsycheDownload : shared_args::OptionalSelfId {
    static constexpr std::string_view NAME = "psyche-download";
};
struct ClearPsyche : shared_args::OptionalSelfId {
    static constexpr std::string_view NAME = "clear-psyche";
};
struct SuppressDrift {
    static constexpr std::string_view NAME = "suppress-drift";
    Text self_id;
    Text project;
    template <class S, class F> static void each_field(S& s, F&& f) { f("self_id", s.self_id); f("project", s.project); }
};
struct Revive : shared_args::IdAndPeriod {
    static constexpr std::string_view NAME = "revive";
};
struct BootSpine {
    static constexpr std::string_view NAME = "boot-spine";
    Text id;
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); }
};
struct Signoff {
    static constexpr std::string_view NAME = "signoff";
    Text id;
    OptText has_psyche;
    OptText message;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("id", s.id); f("has_psyche", s.has_psyche); f("message", s.message);
    }
};
struct AmendSignoff {
    static constexpr std::string_view NAME = "amend-signoff";
    Text self_id;
    TextList message;
    template <class S, class F> static void each_field(S& s, F&& f) { f("self_id", s.self_id); f("message", s.message); }
};
struct Fork {
    static constexpr std::string_view NAME = "fork";
    Text src;
    Text new_id;
    OptU64 period;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("src", s.src); f("new_id", s.new_id); f("period", s.period);
    }
};
struct PickSpec {
    static constexpr std::string_view NAME = "pick-spec";
    OptText resolve;
    template <class S, class F> static void each_field(S& s, F&& f) { f("resolve", s.resolve); }
};
}  // namespace live_args

// The aliases let callers write LiveCommands::Start rather than live_args::Start. The variant
// lists the 16 members in the same order as live_args, so index 0 is Start and index 15 is
// PickSpec.
struct LiveCommands {
    using Start = live_args::Start;
    using Stop = live_args::Stop;
    using List = live_args::List;
    using Commune = live_args::Commune;
    using PulseWait = live_args::PulseWait;
    using ListPsyches = live_args::ListPsyches;
    using ContextSave = live_args::ContextSave;
    using PsycheDownload = live_args::PsycheDownload;
    using ClearPsyche = live_args::ClearPsyche;
    using SuppressDrift = live_args::SuppressDrift;
    using Revive = live_args::Revive;
    using BootSpine = live_args::BootSpine;
    using Signoff = live_args::Signoff;
    using AmendSignoff = live_args::AmendSignoff;
    using Fork = live_args::Fork;
    using PickSpec = live_args::PickSpec;

    using Value = std::variant<Start, Stop, List, Commune, PulseWait, ListPsyches, ContextSave, PsycheDownload,
                               ClearPsyche, SuppressDrift, Revive, BootSpine, Signoff, AmendSignoff, Fork, PickSpec>;
    // The chosen live member, exactly one at a time; a default-constructed LiveCommands holds a
    // Start with empty fields.
    Value value;

    std::string_view name() const;
    // The member chosen in `m` (the matches of `live`) as a value.
    static std::expected<LiveCommands, Error> from_arg_matches(const ArgMatches& m);
};

// The top-level commands of `zor`, in tree order.
namespace top_args {
// mode starts as "listen", so a Setup built without conversion still carries that mode.
struct Setup {
    static constexpr std::string_view NAME = "setup";
    Text id;
    Text mode = "listen";
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); f("mode", s.mode); }
};
// The widest command, with nine fields. Its walk visits them in declaration order, so the
// diagnostic text of a Poll shows id first and once last.
struct Poll {
    static constexpr std::string_view NAME = "poll";
    Text id;
    Text mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    // The only numeric field here with a nonzero starting value; pulse_interval, by contrast,
    // stays std::nullopt.
    std::uint64_t timeout = 500;
    OptText session_id;
    OptU64 pulse_interval;
    bool once = false;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("id", s.id); f("mode", s.mode); f("setup", s.setup); f("live", s.live); f("psyche", s.psyche);
        f("timeout", s.timeout); f("session_id", s.session_id); f("pulse_interval", s.pulse_interval);
        f("once", s.once);
    }
};
struct Send {
    static constexpr std::string_view NAME = "send";
    Text target;
    OptText from;
    OptText reply_to;
    bool deferred = false;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("target", s.target); f("from", s.from); f("reply_to", s.reply_to); f("deferred", s.deferred);
    }
};
struct Ring {
    static constexpr std::string_view NAME = "ring";
    Text target;
    OptText from;
    template <class S, class F> static void each_field(S& s, F&& f) { f("target", s.target); f("from", s.from); }
};
// Derives from the same ListArgs as live_args::List but is a separate type, so each variant holds
// its own List without ambiguity and each keeps its own NAME.
struct List : shared_args::ListArgs {
    static constexpr std::string_view NAME = "list";
};
struct Whoami : shared_args::NoFields {
    static constexpr std::string_view NAME = "whoami";
};
struct Stop : shared_args::StopArgs {
    static constexpr std::string_view NAME = "stop";
};
struct CleanupSession {
    static constexpr std::string_view NAME = "cleanup-session";
    OptText session_id;
    template <class S, class F> static void each_field(S& s, F&& f) { f("session_id", s.session_id); }
};
struct WfkSetup : shared_args::NoFields {
    static constexpr std::string_view NAME = "wfk-setup";
};
struct Reboot {
    static constexpr std::string_view NAME = "reboot";
    OptText id;
    template <class S, class F> static void each_field(S& s, F&& f) { f("id", s.id); }
};
// Differs from live_args::Signoff, which adds message; the two share only the NAME "signoff" and
// the fields id and has_psyche.
struct Signoff : shared_args::IdAndHasPsyche {
    static constexpr std::string_view NAME = "signoff";
};
struct Stash : shared_args::IdAndHasPsyche {
    static constexpr std::string_view NAME = "stash";
};
struct Reply {
    static constexpr std::string_view NAME = "reply";
    Text sender;
    OptText my_id;
    template <class S, class F> static void each_field(S& s, F&& f) { f("sender", s.sender); f("my_id", s.my_id); }
};
struct SessionResume : shared_args::NoFields {
    static constexpr std::string_view NAME = "session-resume";
};
struct PluginSessionStart : shared_args::NoFields {
    static constexpr std::string_view NAME = "plugin-session-start";
};
struct Live {
    static constexpr std::string_view NAME = "live";
    // The only field that is itself a command. Any visitor handed to Live::each_field must accept
    // a LiveCommands, which is how the text form nests the live member inside the Live entry.
    LiveCommands command;
    template <class S, class F> static void each_field(S& s, F&& f) { f("command", s.command); }
};
// Holds both an optional file path and a list of message words; the walk visits message_file
// before message.
struct NewAlarm {
    static constexpr std::string_view NAME = "new-alarm";
    Text self_id;
    Text time_spec;
    OptPath message_file;
    TextList message;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("self_id", s.self_id); f("time_spec", s.time_spec); f("message_file", s.message_file);
        f("message", s.message);
    }
};
struct VersionRemind {
    static constexpr std::string_view NAME = "version-remind";
    Text old;
    template <class S, class F> static void each_field(S& s, F&& f) { f("old", s.old); }
};
struct HookSubagentStart : shared_args::NoFields {
    static constexpr std::string_view NAME = "hook-subagent-start";
};
struct HookSubagentStop : shared_args::NoFields {
    static constexpr std::string_view NAME = "hook-subagent-stop";
};
struct ListWorking : shared_args::OptionalSelfId {
    static constexpr std::string_view NAME = "list-working";
};
// The NAME begins with an underscore, unlike the commands users type.
struct PsycheWrapper {
    static constexpr std::string_view NAME = "_psyche-wrapper";
    Text self_id;
    std::uint64_t period = 0;
    // The only 32-bit field in the file, so a visitor must take std::uint32_t as well as
    // std::uint64_t.
    std::uint32_t gen = 0;
    Text session_name;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("self_id", s.self_id); f("period", s.period); f("gen", s.gen); f("session_name", s.session_name);
    }
};
// SpineWrapper and TouchWrapper carry the same two Text fields through SpineAndTouch and differ
// only in NAME.
struct SpineWrapper : shared_args::SpineAndTouch {
    static constexpr std::string_view NAME = "_spine-wrapper";
};
struct TouchWrapper : shared_args::SpineAndTouch {
    static constexpr std::string_view NAME = "_touch-wrapper";
};
struct HookCheck : shared_args::NoFields {
    static constexpr std::string_view NAME = "hook-check";
};
struct HookIdle : shared_args::NoFields {
    static constexpr std::string_view NAME = "hook-idle";
};
struct HookPrompt : shared_args::NoFields {
    static constexpr std::string_view NAME = "hook-prompt";
};
struct Doctor {
    static constexpr std::string_view NAME = "doctor";
    bool fix = false;
    template <class S, class F> static void each_field(S& s, F&& f) { f("fix", s.fix); }
};
// Declares two flags ahead of three Text fields, and the walk keeps that order.
struct EchoCommune {
    static constexpr std::string_view NAME = "_echo-commune";
    bool force = false;
    bool forward_to_self = false;
    Text session_uuid;
    Text self_id;
    Text psyche_id;
    template <class S, class F> static void each_field(S& s, F&& f) {
        f("force", s.force); f("forward_to_self", s.forward_to_self); f("session_uuid", s.session_uuid);
        f("self_id", s.self_id); f("psyche_id", s.psyche_id);
    }
};
}  // namespace top_args

// The 29 alternatives of Value match the 29 names that has_subcommand accepts, in the order of
// top_args. Parsing a line that names a live member yields a Live whose command field holds the
// LiveCommands value.
struct Commands {
    using Setup = top_args::Setup;
    using Poll = top_args::Poll;
    using Send = top_args::Send;
    using Ring = top_args::Ring;
    using List = top_args::List;
    using Whoami = top_args::Whoami;
    using Stop = top_args::Stop;
    using CleanupSession = top_args::CleanupSession;
    using WfkSetup = top_args::WfkSetup;
    using Reboot = top_args::Reboot;
    using Signoff = top_args::Signoff;
    using Stash = top_args::Stash;
    using Reply = top_args::Reply;
    using SessionResume = top_args::SessionResume;
    using PluginSessionStart = top_args::PluginSessionStart;
    using Live = top_args::Live;
    using NewAlarm = top_args::NewAlarm;
    using VersionRemind = top_args::VersionRemind;
    using HookSubagentStart = top_args::HookSubagentStart;
    using HookSubagentStop = top_args::HookSubagentStop;
    using ListWorking = top_args::ListWorking;
    using PsycheWrapper = top_args::PsycheWrapper;
    using SpineWrapper = top_args::SpineWrapper;
    using TouchWrapper = top_args::TouchWrapper;
    using HookCheck = top_args::HookCheck;
    using HookIdle = top_args::HookIdle;
    using HookPrompt = top_args::HookPrompt;
    using Doctor = top_args::Doctor;
    using EchoCommune = top_args::EchoCommune;

    using Value = std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, WfkSetup, Reboot, Signoff,
                               Stash, Reply, SessionResume, PluginSessionStart, Live, NewAlarm, VersionRemind,
                               HookSubagentStart, HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper,
                               TouchWrapper, HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune>;
    // The chosen top-level command; a default-constructed Commands holds a Setup with an empty id
    // and mode "listen".
    Value value;

    // Primary name of the command ("send" also for a line that said "deliver").
    std::string_view name() const;
    // True exactly for the 29 primary command names (not aliases, not "help").
    static bool has_subcommand(std::string_view name);
    // The command chosen in `m` (the matches of `zor`) as a value.
    static std::expected<Commands, Error> from_arg_matches(const ArgMatches& m);
};

// Variant names, as the diagnostic text form writes them.
std::string_view variant_name(const Commands& c);
// The same naming for the live members, needed when the text of a Live value prints its nested
// command.
std::string_view variant_name(const LiveCommands& c);

// Diagnostic text form, e.g. `Send { target: "a", from: None, reply_to: None,
// deferred: false }`. For failure messages only; not a stable format.
std::string to_debug_string(const Commands& c);
// Called for the command field of a Live value, so the live member's text appears inside the text
// of the Live entry.
std::string to_debug_string(const LiveCommands& c);

}  // namespace cli::commands
