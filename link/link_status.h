// Outcomes of the link layer: how an exchange, a search or a request ended.
#pragma once

enum class LinkStatus {
    ok,
    no_echo,           // an exchange: the line did not return the frame, and no reply came
    no_reply,          // an exchange: no valid reply with the frame's key byte in time
    no_answer,         // a ping or a search: no device answered
    ident_not_read,    // five identity requests went unanswered
    bridge_unanswered, // three bridge requests went unanswered
    in_bridge_mode,    // the unit's bridge answer was lost: its module answers now
};
