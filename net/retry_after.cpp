#include "net/retry_after.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace upd {

namespace {

const std::array<const char*, 7> short_days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const std::array<const char*, 7> long_days = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
const std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the value: every read either matches exactly or fails.
class reader_t {
public:
    explicit reader_t(const std::string& text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }

    bool literal(const char* word) {
        const std::size_t n = std::strlen(word);
        if (text_.compare(pos_, n, word) != 0)
            return false;
        pos_ += n;
        return true;
    }

    // Index of the name read from `names`, or -1. Longest names first would
    // matter only for prefixes, and no day or month name is another's prefix.
    template <std::size_t N>
    int name(const std::array<const char*, N>& names) {
        for (std::size_t i = 0; i < N; ++i)
            if (literal(names[i]))
                return static_cast<int>(i);
        return -1;
    }

    // Exactly `n` digits.
    bool digits(std::size_t n, int& value) {
        value = 0;
        for (std::size_t i = 0; i < n; ++i, ++pos_) {
            if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9')
                return false;
            value = value * 10 + (text_[pos_] - '0');
        }
        return true;
    }

private:
    const std::string& text_;
    std::size_t pos_ = 0;
};

struct fields_t {
    int weekday = -1;
    int day = 0;
    int month = -1;
    int year = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool time_of_day(reader_t& r, fields_t& f) {
    return r.digits(2, f.hour) && r.literal(":") && r.digits(2, f.minute) && r.literal(":") && r.digits(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imf_fixdate(const std::string& text, fields_t& f) {
    reader_t r(text);
    return (f.weekday = r.name(short_days)) >= 0 && r.literal(", ") && r.digits(2, f.day) && r.literal(" ") &&
           (f.month = r.name(months)) >= 0 && r.literal(" ") && r.digits(4, f.year) && r.literal(" ") &&
           time_of_day(r, f) && r.literal(" GMT") && r.done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years
// ahead of `now_year` lies in the past century.
bool rfc850_date(const std::string& text, int now_year, fields_t& f) {
    reader_t r(text);
    int yy = 0;
    if (!((f.weekday = r.name(long_days)) >= 0 && r.literal(", ") && r.digits(2, f.day) && r.literal("-") &&
          (f.month = r.name(months)) >= 0 && r.literal("-") && r.digits(2, yy) && r.literal(" ") && time_of_day(r, f) &&
          r.literal(" GMT") && r.done()))
        return false;
    f.year = now_year / 100 * 100 + yy;
    if (f.year > now_year + 50)
        f.year -= 100;
    return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime_date(const std::string& text, fields_t& f) {
    reader_t r(text);
    if (!((f.weekday = r.name(short_days)) >= 0 && r.literal(" ") && (f.month = r.name(months)) >= 0 && r.literal(" ")))
        return false;
    if (!(r.literal(" ") ? r.digits(1, f.day) : r.digits(2, f.day)))
        return false;
    return r.literal(" ") && time_of_day(r, f) && r.literal(" ") && r.digits(4, f.year) && r.done();
}

boost::optional<std::time_t> date_value(const std::string& text, std::time_t now) {
    namespace pt = boost::posix_time;
    const int now_year = pt::from_time_t(now).date().year();
    fields_t f;
    if (!imf_fixdate(text, f) && !rfc850_date(text, now_year, f) && !asctime_date(text, f))
        return boost::none;
    // A leap second counts as the second before it.
    if (f.hour > 23 || f.minute > 59 || f.second > 60 || f.year < 1970 || f.year > 9999)
        return boost::none;
    try {
        const boost::gregorian::date date(static_cast<unsigned short>(f.year), static_cast<unsigned short>(f.month + 1),
                                          static_cast<unsigned short>(f.day));
        // A date whose day name is not its own is not what the server meant.
        if (date.day_of_week().as_number() != f.weekday)
            return boost::none;
        const pt::ptime at(date,
                           pt::hours(f.hour) + pt::minutes(f.minute) + pt::seconds(f.second > 59 ? 59 : f.second));
        return static_cast<std::time_t>((at - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds());
    } catch (const std::out_of_range&) {
        return boost::none;  // a day the month does not have
    }
}

}  // namespace

boost::optional<std::time_t> retry_after_end(const std::string& value, std::time_t now) {
    if (value.empty())
        return boost::none;
    if (value.find_first_not_of("0123456789") == std::string::npos) {
        // Any count beyond what the clock holds is a pause as long as it holds.
        const std::time_t room = std::numeric_limits<std::time_t>::max() - now;
        std::time_t seconds = 0;
        for (char c : value) {
            const int digit = c - '0';
            if (seconds > (room - digit) / 10)
                return now + room;
            seconds = seconds * 10 + digit;
        }
        return now + seconds;
    }
    return date_value(value, now);
}

}  // namespace upd
