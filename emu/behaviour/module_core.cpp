#include "module_core.h"

#include <algorithm>
#include <cerrno>

#include "descriptors.h"

namespace emu {

ModuleCore::ModuleCore(Module module, DeviceLog log) : module_(std::move(module)), log_(log) {}

namespace {

// An IN control transfer's data, cut to what the host asked for.
ControlReply reply_of(Bytes data, std::uint16_t length)
{
    if (data.size() > length) {
        data.resize(length);
    }
    return ControlReply{0, std::move(data)};
}

}  // namespace

ControlReply ModuleCore::control(const ControlRequest& r, Clock::time_point /*now*/)
{
    const ControlReply stall{-EPIPE, {}};
    const std::uint8_t recipient = r.request_type & RECIPIENT_MASK;
    const bool in = (r.request_type & REQUEST_TYPE_DIR_IN) != 0;
    switch (r.request) {
        case REQUEST_SET_CONFIGURATION:
            if (in || recipient != RECIPIENT_DEVICE || r.value > CONFIGURATIONS) {
                return stall;
            }
            configuration_ = r.value;
            return {};
        case REQUEST_GET_CONFIGURATION:
            if (!in) {
                return stall;
            }
            return reply_of({static_cast<std::uint8_t>(configuration_)}, r.length);
        case REQUEST_CLEAR_FEATURE: {
            const auto endpoint = static_cast<std::uint8_t>(r.index);
            if (recipient != RECIPIENT_ENDPOINT || r.value != FEATURE_ENDPOINT_HALT ||
                !has_endpoint(endpoint)) {
                return stall;
            }
            halted_.erase(std::remove(halted_.begin(), halted_.end(), endpoint), halted_.end());
            return {};
        }
        case REQUEST_SET_INTERFACE:
            // Interface 0 has alternate setting 0 only.
            if (recipient != RECIPIENT_INTERFACE || r.index != 0 || r.value != 0) {
                return stall;
            }
            return {};
        case REQUEST_GET_INTERFACE:
            if (!in || recipient != RECIPIENT_INTERFACE || r.index != 0) {
                return stall;
            }
            return reply_of({0}, r.length);
        case REQUEST_GET_STATUS: {
            if (!in) {
                return stall;
            }
            std::uint8_t low = 0;  // device: bus powered, no remote wake-up
            if (recipient == RECIPIENT_ENDPOINT) {
                const auto endpoint = static_cast<std::uint8_t>(r.index);
                if (!has_endpoint(endpoint) && (endpoint & 0x7FU) != 0) {
                    return stall;
                }
                low = halted(endpoint) ? 1 : 0;
            } else if (recipient == RECIPIENT_INTERFACE && r.index != 0) {
                return stall;
            }
            return reply_of({low, 0}, r.length);
        }
        case REQUEST_GET_DESCRIPTOR: {
            if (!in || recipient != RECIPIENT_DEVICE) {
                return stall;
            }
            const int type = r.value >> 8U;
            const int index = r.value & 0xFFU;
            Bytes d;
            if (type == DESCRIPTOR_DEVICE && index == 0) {
                d = device_descriptor(module_);
            } else if (type == DESCRIPTOR_CONFIGURATION && index < CONFIGURATIONS) {
                d = configuration_descriptor(index + 1);
            } else if (type == DESCRIPTOR_STRING) {
                d = string_descriptor(module_, index);
            }
            if (d.empty()) {
                return stall;
            }
            return reply_of(std::move(d), r.length);
        }
        default: return stall;
    }
}

void ModuleCore::submit(Transfer transfer, Clock::time_point now)
{
    ++submitted_;
    if (module_.disconnect_after_urbs >= 0 && submitted_ == module_.disconnect_after_urbs) {
        unplug_at_ = now + std::chrono::milliseconds(module_.disconnect_delay_ms);
    }
    Pending p;
    p.id = transfer.id;
    p.endpoint = transfer.endpoint;
    p.length = transfer.length;
    p.submitted = now;
    if (gone_) {
        p.unplugged = now;
    } else {
        accept(p, transfer, now);
    }
    pending_.push_back(std::move(p));
    on_submitted(now);
}

bool ModuleCore::cancel(std::uint64_t id, Clock::time_point now)
{
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const Pending& p) { return p.id == id; });
    if (it == pending_.end() || it->ended(now)) {
        return false;
    }
    it->cancelled = now;
    if (!it->planned) {
        it->planned = true;
        it->plan = never();
    }
    return true;
}

std::vector<Finished> ModuleCore::advance(Clock::time_point now)
{
    // At its own time, not when the timer woke: a transfer due after the unplug must not
    // complete with data because the wake-up came late, and what the module did before it (a
    // command taken, its reply handed to the waiting read) must not be undone by it.
    if (unplug_at_ && !gone_ && now >= *unplug_at_) {
        on_time(*unplug_at_);
        unplug(*unplug_at_);
    }
    on_time(now);
    std::vector<Pending> ended;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->ended(now)) {
            ended.push_back(std::move(*it));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    std::stable_sort(ended.begin(), ended.end(), [](const Pending& a, const Pending& b) {
        return a.end_time() < b.end_time();
    });
    std::vector<Finished> out;
    out.reserve(ended.size());
    for (const Pending& p : ended) {
        out.push_back(finish(p));
    }
    return out;
}

std::optional<Clock::time_point> ModuleCore::next_due(Clock::time_point now) const
{
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
        if (t > now && (!next || t < *next)) {
            next = t;
        }
    };
    if (unplug_at_ && !gone_) {
        consider(*unplug_at_);
    }
    for (const Pending& p : pending_) {
        if (p.planned && p.plan.kind != Completion::Kind::Never && !p.ended(now)) {
            consider(p.due);
        }
    }
    return next;
}

void ModuleCore::plan(Pending& p, Completion completion, Clock::time_point from)
{
    const bool in = (p.endpoint & 0x80U) != 0;
    const auto length = static_cast<std::size_t>(p.length);
    if (in && completion.bytes.size() + completion.zeros > length) {
        Completion rest;  // what the next read gets: the bytes beyond length, then the zeros
        if (completion.bytes.size() > length) {
            rest.bytes.assign(completion.bytes.begin() + p.length, completion.bytes.end());
            rest.zeros = completion.zeros;
            completion.bytes.resize(length);
            completion.zeros = 0;
        } else {
            rest.zeros = completion.zeros - (length - completion.bytes.size());
            completion.zeros = length - completion.bytes.size();
        }
        if (completion.kind == Completion::Kind::Data) {
            if (p.length % MAX_PACKET == 0) {
                carry_over(p.endpoint, std::move(rest));
            } else {
                completion.kind = Completion::Kind::Error;
                completion.status = -EOVERFLOW;
            }
        }
    }
    p.plan = std::move(completion);
    p.planned = true;
    p.due = from + std::chrono::milliseconds(p.plan.delay_ms);
}

bool ModuleCore::halted(std::uint8_t endpoint) const
{
    return std::find(halted_.begin(), halted_.end(), endpoint) != halted_.end();
}

Finished ModuleCore::finish(const Pending& p)
{
    Finished f;
    f.id = p.id;
    f.endpoint = p.endpoint;
    f.length = p.length;
    f.at = p.end_time();
    Bytes delivered;
    bool moved = false;  // delivered is the plan's bytes, its zeros to follow
    if (p.unplugged) {
        f.status = -ESHUTDOWN;  // what the kernel gives the transfers a disconnect ends
    } else if (p.cancelled) {
        f.status = -ENOENT;        // what usbfs's kill of a discarded URB gives
        delivered = p.plan.bytes;  // what had arrived before the host gave up
        moved = true;
    } else {
        switch (p.plan.kind) {
            case Completion::Kind::Data:
                delivered = p.plan.bytes;
                moved = true;
                break;
            case Completion::Kind::Stall:
                f.status = -EPIPE;
                if (!halted(p.endpoint)) {
                    halted_.push_back(p.endpoint);
                }
                break;
            case Completion::Kind::Error:
                f.status = p.plan.status;
                delivered = p.plan.bytes;
                moved = true;
                break;
            case Completion::Kind::Never: break;
        }
    }
    if ((p.endpoint & 0x80U) != 0) {
        if (moved) {
            delivered.resize(delivered.size() + p.plan.zeros, 0);  // made now, for this read only
        }
        f.actual = static_cast<int>(std::min(delivered.size(), static_cast<std::size_t>(p.length)));
        delivered.resize(static_cast<std::size_t>(f.actual));
        f.data = std::move(delivered);
    } else if (f.status == 0) {
        f.actual = p.plan.accept_len < 0 ? p.length : std::min(p.plan.accept_len, p.length);
    }
    return f;
}

void ModuleCore::unplug(Clock::time_point now)
{
    if (gone_) {
        return;
    }
    gone_ = true;
    for (Pending& p : pending_) {
        if (!p.ended(now)) {
            p.unplugged = now;
        }
    }
    Event e;
    e.type = Event::Type::Unplug;
    e.time = now;
    log_.add(std::move(e));
}

std::unique_ptr<Behaviour> make_behaviour(const Module& module, DeviceLog log)
{
    if (module.scripted) {
        return make_replayed_module(module, log);
    }
    return make_live_module(module, log);
}

}  // namespace emu
