/*
 * Checks TARGET and the reply sender, then reads all of standard input as the message, trims
 * trailing line breaks and requires a non-empty UTF-8 body. The body is either spooled deferred or
 * delivered with spool fallback. Each outcome is one line on standard error, and each refusal goes
 * through cli::refuse.
 */
#include "zor/send.hpp"

#include <iostream>
#include <iterator>
#include <string>

#include <utf8cpp/utf8.h>

#include "common/core/id_validate.hpp"
#include "common/core/kivery.hpp"
#include "common/core/refusal.hpp"
#include "common/msg/send.hpp"
#include "common/msg/set_aside.hpp"
#include "common/msg/spool.hpp"
#include "cli/refuse.hpp"

namespace zor::send {

using cli::refuse::refuse;

int run(const cli::commands::Commands::Send& args) {
    if (!common::core::id_validate::validate_id(args.target))
        return refuse(common::core::refusal::invalid_id(args.target));
    // The frame names one agent for replies: --reply-to when given, else FROM.
    std::string sender = args.reply_to.value_or(args.from.value_or(""));
    // An empty sender means no reply address and is passed on as empty; only a non-empty one has
    // to be a valid id.
    if (!sender.empty() && !common::core::id_validate::validate_id(sender))
        return refuse(common::core::refusal::invalid_id(sender));

    std::string body{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    // bad() marks a read error only; reaching the end of input sets eof and fail, which is the
    // normal end of a message.
    if (std::cin.bad())
        return refuse("SEND_FAILED: could not read the message from standard input");
    // `echo text | zor send` carries the shell's line break; the message is the text.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    if (body.empty())
        return refuse("EMPTY_MESSAGE: nothing to send (pipe the message on standard input)");
    // A listener refuses frames that aren't UTF-8: they'd be lost after the write.
    if (!utf8::is_valid(body.begin(), body.end()))
        return refuse("INVALID_MESSAGE: the message is not valid UTF-8");

    struct ReportSetAside {
        // Reporting from the destructor prints the set-aside warnings on every return after this
        // point, whether the send succeeded or was refused.
        ~ReportSetAside() {
            for (const auto& s : common::msg::set_aside::take_set_aside())
                std::cerr << common::msg::set_aside::set_aside_warning(s) << std::endl;
        }
    } report;
    if (args.deferred) {
        // The deferred road only writes into the kivery spool and wakes no one, so its result is
        // always reported as queued.
        auto r = common::msg::spool::spool_message_deferred(args.target, sender, body, common::core::kivery::kivery_dir());
        if (!r)
            return refuse("SEND_FAILED: " + args.target + ": " + r.error().what());
        std::cerr << "QUEUED: " << args.target << " (deferred, no wake)" << std::endl;
        return 0;
    }
    auto sent = common::msg::send::deliver_body_inner(args.target, sender, body);
    if (!sent)
        return refuse("SEND_FAILED: " + args.target + ": " + sent.error());
    // Any delivery other than Live is reported as spooled.
    if (*sent == common::msg::send::Delivery::Live)
        std::cerr << "DELIVERED: " << args.target << " (live)" << std::endl;
    else
        std::cerr << "QUEUED: " << args.target << " (not listening; spooled)" << std::endl;
    return 0;
}

}  // namespace zor::send
