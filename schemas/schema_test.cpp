// Contract tests of the message schemas: display texts, enumeration values,
// wire bytes that peers rely on, parse rejections and the descriptors that
// ConfigD and the control client read the same way.
// distrib.pb.h is not included on purpose: the distribution enumeration is
// reached through the descriptor pool only, which fails unless the schema
// library registers files that no code references.

#include "schemas/annotation.pb.h"
#include "schemas/application.pb.h"
#include "schemas/configd_update_ipc.pb.h"
#include "schemas/error.pb.h"
#include "schemas/list.pb.h"
#include "schemas/local_user.pb.h"
#include "schemas/log.pb.h"
#include "schemas/proxy.pb.h"
#include "schemas/scan_report.pb.h"
#include "schemas/socket.pb.h"
#include "schemas/upd_cache.pb.h"
#include "schemas/update.pb.h"
#include "schemas/update_appinfo.pb.h"
#include "schemas/update_config.pb.h"
#include "schemas/update_ctl_ipc.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace gp = google::protobuf;

// Takes ints so that a row can mix hex numbers and character literals; values above 0x7f would be
// rejected as narrowing in a list of signed char. The string carries its length, so zero bytes
// inside a message are kept.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Makes byte strings comparable in readable form: the bytes 0x08 and 0x00 become "08 00", where
// printing them raw would show nothing useful.
std::string hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned char: a byte such as 0xa2 would be negative where char is signed, and the
    // shifted value would index outside `digits`.
    for (unsigned char c : data) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The pool into which generated schema code registers its files when the program starts. Looking
// up by name here needs no generated header for the type.
const gp::DescriptorPool& pool() {
    return *gp::DescriptorPool::generated_pool();
}

// Throws for an unknown name, which GoogleTest reports as a failure of the running test, so
// callers can use the reference without a null check.
const gp::EnumDescriptor& enum_named(const std::string& name) {
    const gp::EnumDescriptor* e = pool().FindEnumTypeByName(name);
    if (!e)
        throw std::runtime_error("enumeration not registered: " + name);
    return *e;
}

// What the peers show for a value: its lex text, else its name.
std::string display_text(const gp::EnumValueDescriptor& v) {
    // Presence is asked first because an unset text extension reads as an empty string, which
    // would hide the fallback to the name.
    return v.options().HasExtension(kx::lex) ? v.options().GetExtension(kx::lex) : v.name();
}

// The names under which the files are registered, without the "schemas/" of the include paths. The
// test of all registered files walks this list, so a new schema is checked there once it has an
// entry here.
const std::vector<std::string> all_schema_files = {
    "annotation.proto",
    "error.proto",
    "distrib.proto",
    "application.proto",
    "log.proto",
    "local_user.proto",
    "proxy.proto",
    "network.proto",
    "pair.proto",
    "protocol.proto",
    "socket.proto",
    "url_category.proto",
    "connection_match.proto",
    "dnsxl.proto",
    "scan_report.proto",
    "list.proto",
    "update_config.proto",
    "update.proto",
    "install.proto",
    "update_appinfo.proto",
    "update_appstat.proto",
    "upd_cache.proto",
    "meshd_channel.proto",
    "configd_update_ipc.proto",
    "update_ctl_ipc.proto",
};

// Lists a message ahead of the messages nested in it, to any depth. The pointers belong to the
// descriptor pool and are not freed by the caller.
void collect_messages(const gp::Descriptor& d, std::vector<const gp::Descriptor*>& out) {
    out.push_back(&d);
    for (int i = 0; i < d.nested_type_count(); ++i)
        collect_messages(*d.nested_type(i), out);
}

// ---------------------------------------------------------------------------
// Display texts and enumeration values

struct text_case_t {
    // The full name with package and enclosing message, such as "kx.Log.LogType", as the pool
    // lookup requires.
    const char* enumeration;
    int number;
    const char* text;
};

TEST(SchemaEnumTest, display_text_comes_from_lex_else_name) {
    const text_case_t cases[] = {
        {"kx.ErrorCode", 0, "Success"},
        {"kx.ErrorCode", 90, "Invalid ZSL file"},
        {"kx.ErrorCode", 107, "Process terminated by signal"},
        {"kx.ErrorCode", 125, "Unexpected error"},
        {"kx.ErrorCode", 111, "No anti-spam databases"},
        {"kx.ErrorCode", 118, "Mesh daemon is not available"},
        {"kx.DistribId", 50, "BSD"},
        {"kx.DistribId", 19, "Red Hat Enterprise Linux"},
        {"kx.Application", 1, "ConfigD"},
        {"kx.Application", 4, "Update"},
        {"kx.Log.LogType", 3, "Stderr"},
        {"kx.Log.LogFacility", 17, "Local7"},
        {"kx.LogLevel", 5, "Error"},
        {"kx.UpdateHttpsMode", 1, "ResListOnly"},
        {"kx.UrlCategory", 13, "Copyright owner's notice"},
        {"kx.ScanError", 42, "Engine hang-up detected"},
        {"kx.VirusType", 6, "Joke program"},
        // No lex texts: the name stands in.
        {"kx.Proxy.Type", 0, "PROXY_TYPE_NONE"},
        {"kx.LexHint", 11, "HINT_ABSPATHNONEMPTY"},
        {"kx.Configd2UpdateMessage.MessageTag", 5, "GET_MESHD_RESPONSE"},
        {"upd.Ctl2UpdateMessage.MessageTag", 1, "CREATE_MIRROR_REQUEST"},
    };
    for (const auto& c : cases) {
        // The loop checks many rows with the same lines, so this trace is what tells which row
        // failed.
        SCOPED_TRACE(std::string(c.enumeration) + " " + std::to_string(c.number));
        const gp::EnumValueDescriptor* v = enum_named(c.enumeration).FindValueByNumber(c.number);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(display_text(*v), c.text);
    }
}

TEST(SchemaEnumTest, every_value_of_the_texted_enumerations_has_its_own_text) {
    for (const char* name : {"kx.ErrorCode", "kx.DistribId", "kx.Application", "kx.Log.LogType", "kx.Log.LogFacility",
                             "kx.LogLevel", "kx.UpdateHttpsMode", "kx.MeshDChannel", "kx.UrlCategory", "kx.ArchiveType",
                             "kx.VirusType", "kx.ScanError"}) {
        const gp::EnumDescriptor& e = enum_named(name);
        // Filled for kx.ErrorCode alone; for the other enumerations a text has to exist and be
        // non-empty, but two values may share one.
        std::set<std::string> seen;
        for (int i = 0; i < e.value_count(); ++i) {
            const gp::EnumValueDescriptor& v = *e.value(i);
            SCOPED_TRACE(v.full_name());
            // Stops here when the text is missing, since an unset extension would read as an empty
            // string and cause a second, misleading failure.
            ASSERT_TRUE(v.options().HasExtension(kx::lex));
            EXPECT_FALSE(v.options().GetExtension(kx::lex).empty());
            // Peers tell codes apart by their texts in logs.
            if (std::string(name) == "kx.ErrorCode") {
                // insert returns false in `second` when the text is already in the set, so a
                // duplicate fails at the later of the two values.
                EXPECT_TRUE(seen.insert(v.options().GetExtension(kx::lex)).second);
            }
        }
    }
}

TEST(SchemaEnumTest, error_code_numbers_that_are_and_are_not_codes) {
    // Several of these numbers sit at the edge of a gap: 13 is a code and 14 is not, 85 is and 86
    // is not. A code that is moved or dropped near a gap therefore shows up here.
    for (int n : {0, 1, 13, 20, 38, 40, 45, 47, 85, 88, 94, 97, 98, 102, 104, 110, 111, 112, 113, 118, 124, 125})
        EXPECT_TRUE(kx::ErrorCode_IsValid(n)) << n;
    // 39 is used again further down, as the byte 0x27, to stand for a code that does not exist.
    // Defining it would break those parse tests too.
    for (int n : {-1, 14, 19, 39, 46, 53, 86, 95, 96, 99, 101, 103, 126, 1000})
        EXPECT_FALSE(kx::ErrorCode_IsValid(n)) << n;
    // The count covers the numbers that neither list samples: adding a code anywhere changes it.
    EXPECT_EQ(kx::ErrorCode_descriptor()->value_count(), 95);
    EXPECT_EQ(kx::ErrorCode_descriptor()->FindValueByNumber(103), nullptr);
}

TEST(SchemaEnumTest, other_enumerations_hold_only_their_numbers) {
    struct case_t {
        const char* enumeration;
        std::vector<int> valid;
        std::vector<int> invalid;
    };
    // The numbers are taken from both sides of each gap. For kx.Log.LogFacility, 3 and 10 are
    // defined while 4 and 9 are not.
    const case_t cases[] = {
        {"kx.DistribId", {1, 2, 10, 20, 50, 60, 100}, {0, 3, 21, 51, 101}},
        {"kx.UrlCategory", {1, 17, 20}, {0, 18, 19, 21}},
        {"kx.ScanError", {1, 10, 20, 26, 30, 37, 40, 44, 46, 50, 100}, {0, 11, 27, 38, 45, 49, 51}},
        {"kx.Log.LogFacility", {1, 3, 10, 17}, {0, 4, 9, 18}},
        {"kx.LogLevel", {1, 5}, {0, 6}},
        {"kx.Protocol", {1, 5}, {0, 6}},
    };
    for (const auto& c : cases) {
        const gp::EnumDescriptor& e = enum_named(c.enumeration);
        for (int n : c.valid)
            EXPECT_NE(e.FindValueByNumber(n), nullptr) << c.enumeration << " " << n;
        for (int n : c.invalid)
            EXPECT_EQ(e.FindValueByNumber(n), nullptr) << c.enumeration << " " << n;
    }
}

TEST(SchemaEnumTest, unset_enumeration_fields_read_as_the_first_declared_value) {
    // In proto2 an unset enumeration field reads as the value declared first, which need not be
    // the smallest number or zero. Reordering the declarations would therefore change what these
    // reads give without changing a single wire number.
    EXPECT_EQ(kx::Error().code(), kx::EC_OK);
    EXPECT_EQ(kx::AppInfo().app(), kx::APP_CONFIGD);
    EXPECT_EQ(kx::Log().type(), kx::Log::SYSLOG);
    EXPECT_EQ(kx::Log().facility(), kx::Log::DAEMON);
    EXPECT_EQ(kx::UpdateConfig().log_level(), kx::LOG_LEVEL_DEBUG);
    EXPECT_EQ(kx::UpdateConfig().use_https(), kx::UHM_ALWAYS);
    EXPECT_EQ(kx::Proxy().type(), kx::Proxy::PROXY_TYPE_NONE);
    EXPECT_EQ(kx::Update2ConfigdMessage().tag(), kx::Update2ConfigdMessage::GET_CONFIG_REQUEST);
    EXPECT_EQ(kx::Configd2UpdateMessage().tag(), kx::Configd2UpdateMessage::GET_CONFIG_RESPONSE);
    EXPECT_EQ(upd::Update2CtlMessage().tag(), upd::Update2CtlMessage::PREPARE_PROGRESS);

    kx::ScanReport report;
    // A fresh report reads as if it held an error, so a reader has to ask has_error before it uses
    // the value.
    EXPECT_EQ(report.error(), kx::SE_PATH_NOT_ABSOLUTE);
    EXPECT_FALSE(report.has_error());
    // The suite's first application stays first whatever is added after it.
    EXPECT_EQ(kx::Application_descriptor()->value(0)->number(), kx::APP_CONFIGD);
    EXPECT_EQ(enum_named("kx.DistribId").value(0)->name(), "DI_MAC_OS_X");
}

// ---------------------------------------------------------------------------
// Wire bytes that peers read and write

struct wire_case_t {
    // One message and its exact encoding. `build` is a function, so rows of different message
    // types fit in one table and each test run gets a new object that it owns.
    const char* what;
    std::function<std::unique_ptr<gp::Message>()> build;
    std::string expected;
};

// The parameter is an index into wire_cases(), not the row itself, so GoogleTest has a plain
// number to print and `what` supplies the description.
class SchemaWireTest : public ::testing::TestWithParam<int> {};

// A static inside the function is built at the first call, so the table does not depend on the
// order in which global objects are initialised.
const std::vector<wire_case_t>& wire_cases() {
    static const std::vector<wire_case_t> cases = {
        {"log to standard error",
         [] {
             // A key is the field number times 8 plus the wire type. 0x08 is therefore field 1 as
             // a varint, and the 0x03 after it is STDERR.
             auto m = std::make_unique<kx::Log>();
             m->set_type(kx::Log::STDERR);
             return m;
         },
         bytes({0x08, 0x03})},
        {"log to syslog with facility and identity",
         [] {
             // Three fields in number order: 08 01 is the type, 10 0d is field 2 with facility 13,
             // and 1a 02 is field 3 with two bytes of text to follow.
             auto m = std::make_unique<kx::Log>();
             m->set_type(kx::Log::SYSLOG);
             m->set_facility(kx::Log::LOCAL3);
             m->set_ident("up");
             return m;
         },
         bytes({0x08, 0x01, 0x10, 0x0d, 0x1a, 0x02, 'u', 'p'})},
        {"log to a file with time stamps",
         [] {
             // Field 20 needs a key of two bytes: 20 times 8 is 160, sent seven bits at a time
             // with the low bits first, which gives a0 01. The last 01 is the value true.
             auto m = std::make_unique<kx::Log>();
             m->set_type(kx::Log::FILE);
             m->set_path("/l");
             m->set_show_timestamp(true);
             return m;
         },
         bytes({0x08, 0x02, 0x52, 0x02, '/', 'l', 0xa0, 0x01, 0x01})},
        {"proxy explicitly off",
         [] {
             auto m = std::make_unique<kx::Proxy>();
             // The value is zero, yet it is written as 08 00: proto2 records that a field was set,
             // so an explicit "no proxy" differs from a missing type.
             m->set_type(kx::Proxy::PROXY_TYPE_NONE);
             return m;
         },
         bytes({0x08, 0x00})},
        {"HTTP proxy with credentials",
         [] {
             auto m = std::make_unique<kx::Proxy>();
             m->set_type(kx::Proxy::PROXY_TYPE_HTTP);
             m->set_host("h");
             // 3128 is 24 times 128 plus 56. The low part goes first with its continuation bit, 56
             // + 128 = 0xb8, followed by 24 = 0x18.
             m->set_port(3128);
             m->set_user("u");
             m->set_password("p");
             return m;
         },
         bytes({0x08, 0x01, 0x12, 0x01, 'h', 0x18, 0xb8, 0x18, 0x22, 0x01, 'u', 0x2a, 0x01, 'p'})},
        {"application info with the service's extension first",
         [] {
             auto m = std::make_unique<kx::AppInfo>();
             m->set_app(kx::APP_UPDATE);
             m->set_pid(7);
             // The call matters although its result is unused: it marks the extension as present,
             // which produces 22 00, field 4 with length 0. It precedes `app` and `pid` on the
             // wire because those have the numbers 1000 and 1001, with keys c0 3e and c8 3e.
             m->MutableExtension(kx::update_info);
             return m;
         },
         bytes({0x22, 0x00, 0xc0, 0x3e, 0x04, 0xc8, 0x3e, 0x07})},
        {"cache record",
         [] {
             auto m = std::make_unique<upd::Cache>();
             upd::FileCrc* r = m->add_crcs();
             // The record's length byte 0x0d counts 13 bytes: three for the path, two for each of
             // the three numbers and two for each empty digest. The digests are set to empty text
             // and not left out, because the fields are required.
             r->set_path("a");
             r->set_dev(1);
             r->set_ino(2);
             r->set_ctime(3);
             r->set_sha256("");
             r->set_md5("");
             return m;
         },
         bytes({0x0a, 0x0d, 0x0a, 0x01, 'a', 0x10, 0x01, 0x18, 0x02, 0x20, 0x03, 0x32, 0x00, 0x3a, 0x00})},
        {"stop answer without a run",
         [] {
             auto m = std::make_unique<kx::Update2ConfigdMessage>();
             m->set_tag(kx::Update2ConfigdMessage::STOP_UPDATE_RESPONSE);
             // The error is field 500: 500 times 8 plus 2 is 4002, encoded as a2 1f. Its content
             // is two bytes, 08 09, where 9 is EC_NOT_READY.
             m->mutable_error()->set_code(kx::EC_NOT_READY);
             return m;
         },
         bytes({0x08, 0x09, 0xa2, 0x1f, 0x02, 0x08, 0x09})},
        {"failed installation from ConfigD",
         [] {
             auto m = std::make_unique<kx::Configd2UpdateMessage>();
             m->set_tag(kx::Configd2UpdateMessage::INSTALL_UPDATES_RESPONSE);
             // The nested error takes five bytes: 08 16 for code 22, then 12 01 and the letter for
             // the text.
             m->mutable_error()->set_code(kx::EC_IO_ERROR);
             m->mutable_error()->set_what("x");
             return m;
         },
         bytes({0x08, 0x08, 0xa2, 0x1f, 0x05, 0x08, 0x16, 0x12, 0x01, 'x'})},
        {"statistics with nothing counted",
         [] {
             auto m = std::make_unique<kx::Update2ConfigdMessage>();
             m->set_tag(kx::Update2ConfigdMessage::MY_STAT_NOTIFICATION);
             // Zero counters have to be set explicitly, since both are required. They then appear
             // as 08 00 10 00 inside field 9, whose key is 4a.
             m->mutable_stat()->set_bytes_sent(0);
             m->mutable_stat()->set_bytes_received(0);
             return m;
         },
         bytes({0x08, 0x06, 0x4a, 0x04, 0x08, 0x00, 0x10, 0x00})},
        {"mirror finished",
         [] {
             auto m = std::make_unique<upd::Update2CtlMessage>();
             m->set_tag(upd::Update2CtlMessage::FINISHED);
             // Success is sent as an error record with code 0 and a text: 08 00, 12 07 and seven
             // letters make the 11 bytes announced by 0b.
             m->mutable_error()->set_code(kx::EC_OK);
             m->mutable_error()->set_what("Success");
             return m;
         },
         bytes({0x08, 0x04, 0x52, 0x0b, 0x08, 0x00, 0x12, 0x07, 'S', 'u', 'c', 'c', 'e', 's', 's'})},
        {"empty messages write nothing", [] { return std::make_unique<kx::AppExeInfo>(); }, std::string()},
    };
    return cases;
}

TEST_P(SchemaWireTest, serialises_to_the_expected_bytes_and_parses_back) {
    // at() throws if the index and the table ever disagree, where operator[] would read outside
    // the vector.
    const wire_case_t& c = wire_cases().at(GetParam());
    SCOPED_TRACE(c.what);
    std::unique_ptr<gp::Message> built = c.build();
    // Serialising expects the required fields to be set, so a row that forgets one stops here with
    // a clear cause.
    ASSERT_TRUE(built->IsInitialized());
    std::string wire;
    ASSERT_TRUE(built->SerializeToString(&wire));
    // Compared as hex so that a mismatch shows the differing byte.
    EXPECT_EQ(hex(wire), hex(c.expected));

    // New() creates an empty message of the same concrete type, so this test needs no knowledge of
    // which schema the row uses.
    std::unique_ptr<gp::Message> parsed(built->New());
    // Parses the expected bytes and not `wire`, so reading is checked against the fixed encoding
    // even when writing has gone wrong.
    ASSERT_TRUE(parsed->ParseFromString(c.expected));
    EXPECT_EQ(parsed->DebugString(), built->DebugString());
    // A count of zero shows that the bytes at the top level were taken by declared fields and not
    // merely carried along.
    EXPECT_EQ(parsed->GetReflection()->GetUnknownFields(*parsed).field_count(), 0);
}

// The upper bound is exclusive and comes from the table's size, so an added row gets its test
// without a change here.
INSTANTIATE_TEST_SUITE_P(Schema, SchemaWireTest, ::testing::Range(0, static_cast<int>(wire_cases().size())));

TEST(SchemaExtensionTest, extensions_resolve_when_parsed) {
    // An AppStat carrying the service's counters (4: bytes_sent 5, bytes_received 6),
    // checked through reflection only so that no code names the extension.
    kx::AppStat stat;
    // 22 04 opens extension 4 with four bytes, 08 05 and 10 06 for the two counters. Then c0 3e 04
    // sets field 1000 to 4, and c8 3e 07 sets field 1001 to 7.
    ASSERT_TRUE(stat.ParseFromString(bytes({0x22, 0x04, 0x08, 0x05, 0x10, 0x06, 0xc0, 0x3e, 0x04, 0xc8, 0x3e, 0x07})));
    std::vector<const gp::FieldDescriptor*> fields;
    stat.GetReflection()->ListFields(stat, &fields);
    // The two plain fields and the extension. ListFields sorts by field number, so extension 4
    // comes first. An unregistered extension would be counted among the unknown fields instead,
    // leaving two here.
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_TRUE(fields[0]->is_extension());
    EXPECT_EQ(fields[0]->full_name(), "kx.update_stat");
    EXPECT_EQ(stat.GetReflection()->GetUnknownFields(stat).field_count(), 0);

    kx::AppConfig config;
    // 22 03 opens extension 4 with three bytes: 98 01 is the key of field 19, use_https, and 02
    // its value. c0 3e 04 then names the application.
    ASSERT_TRUE(config.ParseFromString(bytes({0x22, 0x03, 0x98, 0x01, 0x02, 0xc0, 0x3e, 0x04})));
    ASSERT_TRUE(config.HasExtension(kx::update_config));
    EXPECT_EQ(config.GetExtension(kx::update_config).use_https(), kx::UHM_NEVER);
}

// ---------------------------------------------------------------------------
// Parse rejections and unknown values

struct reject_case_t {
    const char* what;
    // A reference to a default instance, which lives as long as the program; it is used just to
    // create an empty message of the right type.
    const gp::Message& prototype;
    std::string wire;
};

TEST(SchemaParseTest, messages_missing_required_fields_do_not_parse) {
    // Some rows fail below the top level. In the proxy row, a2 01 00 is field 20 of the
    // configuration with length 0, so the proxy exists but lacks its type. In the unknown
    // application row, e7 07 is 103 + 7 * 128 = 999, which is no application, so the required
    // field remains unset. The last row fails for another reason: 0a 05 announces five bytes and
    // one follows.
    const reject_case_t cases[] = {
        {"log without type", kx::Log::default_instance(), bytes({0x1a, 0x01, 'x'})},
        {"proxy without type", kx::Proxy::default_instance(), bytes({0x12, 0x01, 'h'})},
        {"error without code", kx::Error::default_instance(), bytes({0x12, 0x01, 'x'})},
        {"error with a number that is no code", kx::Error::default_instance(), bytes({0x08, 0x27})},
        {"message to ConfigD without tag", kx::Update2ConfigdMessage::default_instance(), bytes({0x40, 0x01})},
        {"ConfigD error without code", kx::Configd2UpdateMessage::default_instance(),
         bytes({0x08, 0x08, 0xa2, 0x1f, 0x00})},
        {"configuration whose proxy has no type", kx::Configd2UpdateMessage::default_instance(),
         bytes({0x08, 0x01, 0x12, 0x03, 0xa2, 0x01, 0x00, 0x18, 0x01})},
        {"application info of an unknown application", kx::Configd2UpdateMessage::default_instance(),
         bytes({0x08, 0x02, 0x22, 0x07, 0xc0, 0x3e, 0xe7, 0x07, 0xc8, 0x3e, 0x01})},
        {"control request with an unknown tag", upd::Ctl2UpdateMessage::default_instance(), bytes({0x08, 0x02})},
        {"skipped zone whose reason has no code", kx::UpdatePrepareProgress::default_instance(),
         bytes({0x0a, 0x05, 0x0a, 0x01, 'K', 0x12, 0x00})},
        {"statistics without received bytes", kx::UpdateAppStat::default_instance(), bytes({0x08, 0x00})},
        {"cache record without md5", upd::Cache::default_instance(),
         bytes({0x0a, 0x0b, 0x0a, 0x01, 'a', 0x10, 0x01, 0x18, 0x02, 0x20, 0x03, 0x32, 0x00})},
        {"address list pair without addresses", kx::IPList::default_instance(), bytes({0x0a, 0x00})},
        {"IP socket without port", kx::AnySocket::default_instance(), bytes({0x12, 0x03, 0x0a, 0x01, 'a'})},
        {"nested scan report without object", kx::ScanReport::default_instance(),
         bytes({0x0a, 0x01, 'o', 0xa2, 0x01, 0x02, 0x10, 0x05})},
        {"bytes that are no wire encoding", upd::Cache::default_instance(), bytes({0x0a, 0x05, 0x0a})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<gp::Message> m(c.prototype.New());
        // ParseFromString returns false both for broken encoding and for a required field left
        // unset, so the table can hold both kinds.
        EXPECT_FALSE(m->ParseFromString(c.wire));
    }
}

TEST(SchemaParseTest, undefined_enumeration_number_leaves_the_field_unset_and_keeps_it) {
    kx::Error error;
    // The partial form skips the check for required fields, which makes the half-filled message
    // available for inspection. 0x27 is 39, not a defined code; 12 01 and the letter are the text,
    // which must still be read.
    ASSERT_TRUE(error.ParsePartialFromString(bytes({0x08, 0x27, 0x12, 0x01, 'x'})));
    EXPECT_FALSE(error.has_code());
    EXPECT_EQ(error.what(), "x");
    EXPECT_FALSE(error.IsInitialized());
    // The rejected number is moved to the unknown fields under its field number 1 and not
    // discarded.
    const gp::UnknownFieldSet& unknown = error.GetReflection()->GetUnknownFields(error);
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 1);
    EXPECT_EQ(unknown.field(0).varint(), 39u);

    upd::Ctl2UpdateMessage request;
    ASSERT_TRUE(request.ParsePartialFromString(bytes({0x08, 0x02})));
    EXPECT_FALSE(request.has_tag());
    EXPECT_FALSE(request.IsInitialized());

    // A configuration has no required field: it parses, the field reads as its
    // first value, and the number survives a copy and a new serialisation.
    const std::string config_wire = bytes({0x98, 0x01, 0x07, 0x08, 0x09});
    kx::UpdateConfig config;
    ASSERT_TRUE(config.ParseFromString(config_wire));
    EXPECT_FALSE(config.has_use_https());
    EXPECT_EQ(config.use_https(), kx::UHM_ALWAYS);
    EXPECT_FALSE(config.has_log_level());
    kx::UpdateConfig copy;
    // Unknown fields have to be copied along with the known ones, or a component that passes a
    // configuration on would lose settings it does not understand.
    copy.CopyFrom(config);
    std::string again;
    ASSERT_TRUE(copy.SerializeToString(&again));
    EXPECT_EQ(hex(again), hex(config_wire));
}

TEST(SchemaParseTest, repeated_enumeration_accepts_packed_form_and_drops_undefined_values) {
    kx::ProtocolList list;
    // 0a 03 is field 1 in packed form, three values in one block: 1, 6 and 4. Since 6 is no
    // protocol, the list keeps 1 and 4 and the 6 goes to the unknown fields.
    ASSERT_TRUE(list.ParseFromString(bytes({0x0a, 0x03, 0x01, 0x06, 0x04})));
    ASSERT_EQ(list.item_size(), 2);
    EXPECT_EQ(list.item(0), kx::SMTP);
    EXPECT_EQ(list.item(1), kx::HTTP);
    EXPECT_EQ(list.GetReflection()->GetUnknownFields(list).field_count(), 1);
    std::string wire;
    ASSERT_TRUE(list.SerializeToString(&wire));
    // Written back unpacked, the undefined value after the known ones.
    EXPECT_EQ(hex(wire), hex(bytes({0x08, 0x01, 0x08, 0x04, 0x08, 0x06})));
}

TEST(SchemaParseTest, messages_without_required_fields_parse_from_nothing) {
    // The element type is spelled out because pointers to different message classes would not
    // deduce to one common type.
    for (const gp::Message* prototype : std::initializer_list<const gp::Message*>{
             &kx::UpdateConfig::default_instance(), &kx::LocalUser::default_instance(), &upd::Cache::default_instance(),
             &kx::UpdatePrepareProgress::default_instance(), &kx::UpdateAppInfo::default_instance(),
             &kx::AnySocket::default_instance()}) {
        std::unique_ptr<gp::Message> m(prototype->New());
        EXPECT_TRUE(m->ParseFromString(std::string())) << prototype->GetTypeName();
    }
    // A defined tag that the service does not handle still parses.
    kx::Configd2UpdateMessage meshd;
    ASSERT_TRUE(meshd.ParseFromString(bytes({0x08, 0x05})));
    EXPECT_EQ(meshd.tag(), kx::Configd2UpdateMessage::GET_MESHD_RESPONSE);
}

// ---------------------------------------------------------------------------
// Descriptors shared with the peers

TEST(SchemaDescriptorTest, ipc_tags_and_field_numbers) {
    struct tag_t {
        const gp::EnumDescriptor* enumeration;
        const char* name;
        int number;
    };
    const auto* out_tag = kx::Update2ConfigdMessage::MessageTag_descriptor();
    const auto* in_tag = kx::Configd2UpdateMessage::MessageTag_descriptor();
    const auto* ctl_in = upd::Ctl2UpdateMessage::MessageTag_descriptor();
    const auto* ctl_out = upd::Update2CtlMessage::MessageTag_descriptor();
    // Entries are looked up by name and compared by number, so renaming a tag fails as well as
    // renumbering it. The two directions are numbered separately: 8 is START_UPDATE_RESPONSE going
    // out and INSTALL_UPDATES_RESPONSE coming in.
    const tag_t tags[] = {
        {out_tag, "GET_CONFIG_REQUEST", 1},         {out_tag, "SUBSCRIBE_TO_APPINFO", 2},
        {out_tag, "MY_INFO_NOTIFICATION", 5},       {out_tag, "MY_STAT_NOTIFICATION", 6},
        {out_tag, "GET_MESHD_REQUEST", 7},          {out_tag, "START_UPDATE_RESPONSE", 8},
        {out_tag, "STOP_UPDATE_RESPONSE", 9},       {out_tag, "UPDATE_PROGRESS_NOTIFICATION", 10},
        {out_tag, "UPDATE_ERROR_NOTIFICATION", 11}, {out_tag, "UPDATE_SCHEDULE_NOTIFICATION", 12},
        {out_tag, "INSTALL_UPDATES_REQUEST", 13},   {out_tag, "GET_SYSTEM_UUID_REQUEST", 20},
        {in_tag, "GET_CONFIG_RESPONSE", 1},         {in_tag, "APPINFO_NOTIFICATION", 2},
        {in_tag, "GET_MESHD_RESPONSE", 5},          {in_tag, "START_UPDATE_REQUEST", 6},
        {in_tag, "STOP_UPDATE_REQUEST", 7},         {in_tag, "INSTALL_UPDATES_RESPONSE", 8},
        {in_tag, "GET_SYSTEM_UUID_RESPONSE", 20},   {ctl_in, "CREATE_MIRROR_REQUEST", 1},
        {ctl_out, "PREPARE_PROGRESS", 1},           {ctl_out, "CHECK_PROGRESS", 2},
        {ctl_out, "DOWNLOAD_PROGRESS", 3},          {ctl_out, "FINISHED", 4},
    };
    for (const auto& t : tags) {
        const gp::EnumValueDescriptor* v = t.enumeration->FindValueByName(t.name);
        ASSERT_NE(v, nullptr) << t.name;
        EXPECT_EQ(v->number(), t.number) << t.name;
    }
    // The counts equal the rows listed for each enumeration, 12, 7, 1 and 4. A tag that is added
    // without a row therefore fails here.
    EXPECT_EQ(out_tag->value_count(), 12);
    EXPECT_EQ(in_tag->value_count(), 7);
    EXPECT_EQ(ctl_in->value_count(), 1);
    EXPECT_EQ(ctl_out->value_count(), 4);

    struct field_t {
        const gp::Descriptor* message;
        const char* name;
        int number;
        gp::FieldDescriptor::Label label;
        const char* type;  // message or enumeration type, empty for scalars
    };
    constexpr auto req = gp::FieldDescriptor::LABEL_REQUIRED;
    constexpr auto opt = gp::FieldDescriptor::LABEL_OPTIONAL;
    constexpr auto rep = gp::FieldDescriptor::LABEL_REPEATED;
    const auto* out = kx::Update2ConfigdMessage::descriptor();
    const auto* in = kx::Configd2UpdateMessage::descriptor();
    const auto* cin = upd::Ctl2UpdateMessage::descriptor();
    const auto* cout = upd::Update2CtlMessage::descriptor();
    // Name, number, label and type are compared together because each of them affects what a peer
    // can read: a changed number moves the data, and a changed label alters which messages are
    // accepted.
    const field_t fields[] = {
        {out, "tag", 1, req, "kx.Update2ConfigdMessage.MessageTag"},
        {out, "check", 2, opt, "kx.UpdateCheckProgress"},
        {out, "download", 3, opt, "kx.UpdateDownloadProgress"},
        {out, "next_update_time", 4, opt, ""},
        {out, "install", 5, opt, "kx.InstallRequest"},
        {out, "info", 7, opt, "kx.UpdateAppInfo"},
        {out, "config_revision", 8, opt, ""},
        {out, "stat", 9, opt, "kx.UpdateAppStat"},
        {out, "meshd_channel", 10, opt, "kx.MeshDChannel"},
        {out, "prepare", 11, opt, "kx.UpdatePrepareProgress"},
        {out, "error", 500, opt, "kx.Error"},
        {in, "tag", 1, req, "kx.Configd2UpdateMessage.MessageTag"},
        {in, "config", 2, opt, "kx.UpdateConfig"},
        {in, "config_revision", 3, opt, ""},
        {in, "appinfo", 4, rep, "kx.AppInfo"},
        {in, "meshd_channel", 7, opt, "kx.MeshDChannel"},
        {in, "socket_path", 8, opt, ""},
        {in, "from", 10, opt, ""},
        {in, "system_uuid", 20, opt, ""},
        {in, "error", 500, opt, "kx.Error"},
        {cin, "tag", 1, req, "upd.Ctl2UpdateMessage.MessageTag"},
        {cin, "path", 2, opt, ""},
        {cin, "config", 4, opt, "kx.UpdateConfig"},
        {cin, "system_uuid", 5, opt, ""},
        {cout, "tag", 1, req, "upd.Update2CtlMessage.MessageTag"},
        {cout, "prepare_progress", 2, opt, "kx.UpdatePrepareProgress"},
        {cout, "check_progress", 3, opt, "kx.UpdateCheckProgress"},
        {cout, "download_progress", 4, opt, "kx.UpdateDownloadProgress"},
        {cout, "error", 10, opt, "kx.Error"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.message->full_name() + "." + f.name);
        const gp::FieldDescriptor* d = f.message->FindFieldByName(f.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->number(), f.number);
        EXPECT_EQ(d->label(), f.label);
        // Stays empty for scalar fields, which have neither a message nor an enumeration type, and
        // so matches the "" in the table.
        std::string type;
        if (d->message_type())
            type = d->message_type()->full_name();
        else if (d->enum_type())
            type = d->enum_type()->full_name();
        EXPECT_EQ(type, f.type);
    }
    // These match the rows of the two ConfigD messages, 11 out and 9 in. The control messages have
    // no count check, so a field added there does not fail this test.
    EXPECT_EQ(out->field_count(), 11);
    EXPECT_EQ(in->field_count(), 9);
    // A reserved number is refused by the schema compiler when a new field tries to use it, which
    // keeps it from getting a second meaning.
    EXPECT_TRUE(in->IsReservedNumber(9));
    // The table records "" for every scalar and cannot tell bytes from string. The difference
    // counts for a path, which need not be valid UTF-8.
    EXPECT_EQ(cin->FindFieldByNumber(2)->type(), gp::FieldDescriptor::TYPE_BYTES);
}

TEST(SchemaDescriptorTest, update_config_options_reserved_numbers_and_hints) {
    const gp::Descriptor* d = kx::UpdateConfig::descriptor();
    // Options attached to the message itself; they tie this configuration to its application and
    // to the "Update" section name.
    EXPECT_EQ(d->options().GetExtension(kx::app), kx::APP_UPDATE);
    EXPECT_EQ(d->options().GetExtension(kx::ini_section), "Update");
    EXPECT_TRUE(d->IsReservedNumber(6));
    EXPECT_TRUE(d->IsReservedNumber(1104));
    // 1103 is in use by antispam_installed, so the reserved numbers must not reach down to it.
    EXPECT_FALSE(d->IsReservedNumber(1103));
    EXPECT_EQ(d->field_count(), 65);
    // With no required or repeated field, an empty configuration parses, and a missing setting can
    // be told apart from one that was set.
    for (int i = 0; i < d->field_count(); ++i)
        EXPECT_EQ(d->field(i)->label(), gp::FieldDescriptor::LABEL_OPTIONAL) << d->field(i)->name();

    const std::pair<const char*, kx::LexHint> hints[] = {
        {"exe_path", kx::HINT_ABSPATH},
        {"idle_time_limit", kx::HINT_OPTTIME},
        {"update_interval", kx::HINT_TIME},
        {"network_timeout", kx::HINT_TIME},
        {"retry_interval", kx::HINT_TIME},
        {"base_zsl_dir", kx::HINT_ABSPATHNONEMPTY},
        {"antispam_custom_zsl_dir", kx::HINT_ABSPATHNONEMPTY},
        {"backup_dir", kx::HINT_ABSPATHNONEMPTY},
    };
    int hinted = 0;
    for (int i = 0; i < d->field_count(); ++i)
        hinted += d->field(i)->options().HasExtension(kx::hint) ? 1 : 0;
    // The table above names 8 fields, while 13 carry a hint. The total notices a hint that is
    // added to or removed from a field not listed there.
    EXPECT_EQ(hinted, 13);
    for (const auto& [name, hint] : hints) {
        const gp::FieldDescriptor* f = d->FindFieldByName(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->options().GetExtension(kx::hint), hint) << name;
    }
    EXPECT_EQ(kx::PathList::descriptor()->field(0)->options().GetExtension(kx::hint), kx::HINT_ABSPATH);

    // A sample of field numbers. Those of use_https and proxy also appear in the wire tests, as
    // the keys 98 01 for 19 and a2 01 for 20.
    const struct {
        const char* name;
        int number;
    } numbers[] = {{"log_level", 1},
                   {"use_https", 19},
                   {"proxy", 20},
                   {"excluded_files", 21},
                   {"actual_log", 1000},
                   {"update_dir", 1001},
                   {"base_offline_dir", 1026},
                   {"antispam_installed", 1103},
                   {"installed_applications", 1120}};
    for (const auto& n : numbers) {
        const gp::FieldDescriptor* f = d->FindFieldByName(n.name);
        ASSERT_NE(f, nullptr) << n.name;
        EXPECT_EQ(f->number(), n.number) << n.name;
    }
}

TEST(SchemaDescriptorTest, extensions_of_the_component_records) {
    const struct {
        const char* extension;
        const char* extends;
        const char* type;
    } cases[] = {
        {"kx.update_config", "kx.AppConfig", "kx.UpdateConfig"},
        {"kx.update_info", "kx.AppInfo", "kx.UpdateAppInfo"},
        {"kx.update_stat", "kx.AppStat", "kx.UpdateAppStat"},
    };
    for (const auto& c : cases) {
        const gp::FieldDescriptor* ext = pool().FindExtensionByName(c.extension);
        ASSERT_NE(ext, nullptr) << c.extension;
        // The extension number equals the application's own number, 4, and this is why these
        // records start with the key 0x22 in the wire tests.
        EXPECT_EQ(ext->number(), kx::APP_UPDATE);
        EXPECT_EQ(ext->containing_type()->full_name(), c.extends);
        EXPECT_EQ(ext->message_type()->full_name(), c.type);
        const gp::Descriptor* record = ext->containing_type();
        // Must hold before extension_range(0) is read below.
        ASSERT_EQ(record->extension_range_count(), 1);
        EXPECT_EQ(record->extension_range(0)->start, 1);
        // Numbers 1 to 999 are left to applications; the record's own fields start at 1000, as
        // `app` and `pid` of kx.AppInfo do.
        EXPECT_EQ(record->extension_range(0)->end, 1000);  // exclusive
    }
}

TEST(SchemaDescriptorTest, every_file_registered_unpacked_and_without_defaults_but_the_scan_flags) {
    // Names are collected over the whole list and compared once at the end, so a failure prints
    // the complete set and a lost default is noticed as well as a new one.
    std::set<std::string> with_default;
    for (const std::string& name : all_schema_files) {
        const gp::FileDescriptor* file = pool().FindFileByName(name);
        // Finding the file at all is part of the test: it shows that the schema was linked in and
        // registered even when no code refers to it.
        ASSERT_NE(file, nullptr) << name;
        EXPECT_EQ(file->syntax(), gp::FileDescriptor::SYNTAX_PROTO2) << name;
        const bool upd_file = name == "upd_cache.proto" || name == "update_ctl_ipc.proto";
        EXPECT_EQ(file->package(), upd_file ? "upd" : "kx") << name;
        std::vector<const gp::Descriptor*> messages;
        for (int i = 0; i < file->message_type_count(); ++i)
            collect_messages(*file->message_type(i), messages);
        // Includes nested messages through collect_messages, so a default or a packed field inside
        // an inner message is not overlooked.
        for (const gp::Descriptor* m : messages) {
            for (int i = 0; i < m->field_count(); ++i) {
                const gp::FieldDescriptor* f = m->field(i);
                // A change to packed form would alter the bytes that are written, as the list test
                // above shows by writing its values one by one.
                EXPECT_FALSE(f->is_packed()) << f->full_name();
                if (f->has_default_value())
                    with_default.insert(f->full_name());
            }
        }
    }
    EXPECT_EQ(with_default,
              (std::set<std::string>{"kx.ScanReport.cured", "kx.ScanReport.cured_by_deletion", "kx.ScanReport.boot"}));
}

TEST(SchemaDescriptorTest, cache_record_leaves_field_five_unused) {
    const gp::Descriptor* d = upd::FileCrc::descriptor();
    // The gap is visible in the cache record of the wire tests, where key 20 for field 4 is
    // followed by 32 for field 6.
    EXPECT_EQ(d->FindFieldByNumber(5), nullptr);
    EXPECT_EQ(d->field_count(), 6);
    // Because the fields are required, one incomplete record makes the whole cache fail to parse,
    // as the row without md5 shows.
    for (int i = 0; i < d->field_count(); ++i)
        EXPECT_TRUE(d->field(i)->is_required()) << d->field(i)->name();
}

}  // namespace
