#include "attached_module.h"

#include <cerrno>
#include <utility>

namespace emu {

namespace {

// The log's Reap event for a finished transfer that the host knows as urb, reaped at now.
Event reap_event(const Finished& finished, std::uint64_t urb, Clock::time_point now)
{
    Event e;
    e.type = Event::Type::Reap;
    e.time = now;
    e.urb = urb;
    e.endpoint = finished.endpoint;
    e.length = finished.length;
    e.actual = finished.actual;
    e.status = finished.status;
    if ((finished.endpoint & 0x80U) != 0) {
        e.data = finished.data;
    }
    return e;
}

}  // namespace

AttachedModule::AttachedModule(const Module& module, DeviceLog log)
    : module_(module), log_(log), behaviour_(make_behaviour(module, log))
{
}

void AttachedModule::add(Event event, Clock::time_point now) const
{
    event.time = now;
    log_.add(std::move(event));
}

void AttachedModule::opened(Clock::time_point now)
{
    Event e;
    e.type = Event::Type::Open;
    add(std::move(e), now);
}

void AttachedModule::renew(Clock::time_point now)
{
    forget_all(now);
    advance(now);  // the forgotten transfers end in the module that had them
    behaviour_ = make_behaviour(module_, log_);
    named_.clear();
    forgotten_.clear();
}

ControlReply AttachedModule::control(const ControlRequest& request, Clock::time_point now)
{
    ControlReply reply = behaviour_->control(request, now);
    log_control(request, reply.status, now);
    return reply;
}

void AttachedModule::refused(const ControlRequest& request, int status, Clock::time_point now)
{
    log_control(request, status, now);  // logged alike, whoever gave the status
}

void AttachedModule::log_control(const ControlRequest& request, int status,
                                 Clock::time_point now) const
{
    Event e;
    e.type = Event::Type::Control;
    e.setup = request;
    e.status = status;
    add(std::move(e), now);
}

ControlReply AttachedModule::control_unseen(const ControlRequest& request, Clock::time_point now)
{
    return behaviour_->control(request, now);
}

std::uint64_t AttachedModule::submit(std::uint64_t urb, std::uint8_t endpoint, int length,
                                     Bytes data, Clock::time_point now)
{
    Transfer t;
    t.id = ++last_id_;
    t.endpoint = endpoint;
    t.length = length;
    t.data = std::move(data);

    Event e;
    e.type = Event::Type::Submit;
    e.urb = urb;
    e.endpoint = endpoint;
    e.length = length;
    e.data = t.data;
    add(std::move(e), now);

    named_[t.id] = InFlight{Named{urb, endpoint, length}, false, true};
    const std::uint64_t id = t.id;
    behaviour_->submit(std::move(t), now);
    return id;
}

std::uint64_t AttachedModule::ask(std::uint8_t endpoint, int length, Clock::time_point now)
{
    Transfer t;
    t.id = ++last_id_;
    t.endpoint = endpoint;
    t.length = length;
    named_[t.id] = InFlight{Named{0, endpoint, length}, false, false};
    const std::uint64_t id = t.id;
    behaviour_->submit(std::move(t), now);
    return id;
}

void AttachedModule::offered(std::uint64_t urb, const Finished& asked, int length,
                             Clock::time_point now)
{
    const auto it = named_.find(asked.id);
    if (it == named_.end()) {
        return;  // forgotten: there is nothing to offer
    }
    it->second.name.urb = urb;
    it->second.name.length = length;
    it->second.named = true;

    Event e;
    e.type = Event::Type::Submit;
    e.urb = urb;
    e.endpoint = it->second.name.endpoint;
    e.length = length;
    add(std::move(e), now);
}

bool AttachedModule::discard(std::optional<std::uint64_t> id, std::uint64_t urb,
                             Clock::time_point now)
{
    Event e;
    e.type = Event::Type::Discard;
    e.urb = urb;
    const auto it = id ? named_.find(*id) : named_.end();
    const bool cancelled = it != named_.end() && behaviour_->cancel(*id, now);
    if (cancelled) {
        e.endpoint = it->second.name.endpoint;
        e.length = it->second.name.length;
    } else {
        e.status = -EINVAL;  // already ended, or unknown: the kernel says the same
    }
    add(std::move(e), now);
    return cancelled;
}

void AttachedModule::forget(std::uint64_t id, Clock::time_point now)
{
    const auto it = named_.find(id);
    if (it == named_.end()) {
        return;
    }
    behaviour_->cancel(id, now);
    if (!it->second.ended) {
        forgotten_.insert(id);  // its end is still to come from the module, for no one
    }
    named_.erase(it);
}

void AttachedModule::forget_all(Clock::time_point now)
{
    while (!named_.empty()) {
        forget(named_.begin()->first, now);
    }
}

std::vector<Finished> AttachedModule::advance(Clock::time_point now)
{
    std::vector<Finished> out;
    for (Finished& f : behaviour_->advance(now)) {
        if (forgotten_.erase(f.id) != 0) {
            continue;
        }
        const auto it = named_.find(f.id);
        if (it == named_.end()) {
            continue;
        }
        it->second.ended = true;
        out.push_back(std::move(f));
    }
    return out;
}

AttachedModule::Named AttachedModule::reaped(const Finished& finished, Clock::time_point now)
{
    const auto it = named_.find(finished.id);
    const Named name = it != named_.end() ? it->second.name : Named{};
    if (it != named_.end()) {
        named_.erase(it);
    }
    log_.add(reap_event(finished, name.urb, now));
    return name;
}

std::optional<std::uint64_t> AttachedModule::find(std::uint64_t urb) const
{
    for (const auto& [id, transfer] : named_) {
        if (transfer.named && transfer.name.urb == urb) {
            return id;
        }
    }
    return std::nullopt;
}

}  // namespace emu
