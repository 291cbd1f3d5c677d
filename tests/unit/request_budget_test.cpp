// The request reader and the routes against the process-wide memory budget, with all of it but the
// reserve kept for small requests used up by others: requests within their own allowance are still
// served, larger ones are answered 503.
#include "platform/base/held_memory.hpp"
#include "server.hpp"
#include "support/http_replay.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

std::string post(std::string_view content_type, const std::string& body, const std::string& fields = "") {
    return "POST /test HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string multipart_text(std::size_t size) {
    return "--b\r\nContent-Disposition: form-data; name=t\r\n\r\n" + std::string(size, 'v') + "\r\n--b--\r\n";
}

std::string short_fields(int count) {
    std::string fields;
    for (int i = 0; i < count; ++i) fields += "X-" + std::to_string(i) + ": v\r\n";
    return fields;
}

}  // namespace

TEST(RequestBudgetTest, PastTheBudgetIs503WithinTheAllowanceServed) {
    constexpr std::size_t KiB = 1024;
    const std::string form = "application/x-www-form-urlencoded";
    const struct {
        const char* name;
        std::string request;
        bool served;
    } cases[] = {
        {"small form", post(form, "sub=a&secret=b"), true},
        {"form of 40 KiB", post(form, "pad=" + std::string(40 * KiB, 'x')), true},
        {"form of 200 KiB", post(form, "pad=" + std::string(200 * KiB, 'x')), false},
        {"head of 200 KiB", post(form, "", "X-Pad: " + std::string(200 * KiB, 'p') + "\r\n"), false},
        // Each field costs more than its bytes: 2,000 short ones take more than 64 KiB.
        {"2,000 short header fields", post(form, "", short_fields(2000)), false},
        {"100 short header fields", post(form, "", short_fields(100)), true},
        {"multipart text of 200 KiB", post("multipart/form-data; boundary=b", multipart_text(200 * KiB)),
         false},
        {"multipart text of 8 KiB", post("multipart/form-data; boundary=b", multipart_text(8 * KiB)), true},
    };
    const platform::Handler ok = [](platform::Response& w, platform::Request&) { w.write_header(204); };

    // What the server record holds of its own (the table of traded codes) stays counted throughout.
    const std::size_t at_rest = platform::memory_held();
    platform::HeldMemory others;
    ASSERT_TRUE(others.add(platform::memory_budget - platform::small_request_reserve - at_rest));
    for (const auto& c : cases) {
        for (std::size_t read : {std::size_t(1000), platform::read_chunk}) {
            const auto replies = platform::serve_bytes(c.request, ok, read);
            ASSERT_EQ(replies.size(), 1u) << c.name;
            const std::string_view reply = replies[0].bytes;
            EXPECT_TRUE(
                reply.starts_with(c.served ? "HTTP/1.1 204 " : "HTTP/1.1 503 Service Unavailable\r\n"))
                << c.name << " read " << read << ": " << reply.substr(0, 40);
            EXPECT_EQ(platform::memory_held(), others.held()) << c.name;
        }
    }
    // With the budget free again, the same requests are all served.
    others.release();
    for (const auto& c : cases) {
        const auto replies = platform::serve_bytes(c.request, ok);
        ASSERT_EQ(replies.size(), 1u) << c.name;
        EXPECT_TRUE(replies[0].bytes.starts_with("HTTP/1.1 204 ")) << c.name;
        EXPECT_EQ(platform::memory_held(), 0u) << c.name;
    }
}

// What a route makes (a token from a large form, the page) is counted before it is made: past the
// budget the route answers with its own error, and makes nothing.
TEST(RequestBudgetTest, RoutesRefuseWorkPastTheBudgetWithTheirOwnError) {
    namespace fs = std::filesystem;
    // The page is read from template/jwt.html in the working directory.
    const fs::path before = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "route_budget.XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    fs::create_directory(dir / "template");
    std::ofstream(dir / "template" / "jwt.html") << "<p>{{Name}}</p>" << std::string(100 * 1024, 'p');
    fs::current_path(dir);

    oauth_voq::server s(oauth_voq::read_settings());
    const platform::Handler test = s.handleTest();
    const platform::Handler index = s.handleIndex();
    const auto token_for = [&](std::string sub) {
        platform::Request r;
        r.body_form = {{"sub", std::move(sub)}, {"secret", "s"}};
        platform::Response w;
        test(w, r);
        return std::pair(w.status(), w.body());
    };
    const auto page = [&] {
        platform::Request r;
        platform::Response w;
        index(w, r);
        return std::tuple(w.status(), std::string(w.sent_headers().get("Content-Type").value_or("")),
                          w.body().size());
    };
    const std::string large(3000, 'a');  // its token takes more than the allowance to make

    // What the server record holds of its own (the table of traded codes) stays counted throughout.
    const std::size_t at_rest = platform::memory_held();
    platform::HeldMemory others;
    ASSERT_TRUE(others.add(platform::memory_budget - platform::small_request_reserve - at_rest));
    EXPECT_EQ(token_for("alice").first, 200);
    EXPECT_EQ(token_for(large), std::pair(503, std::string(R"({"error":"token past the memory budget"})"
                                                           "\n")));
    EXPECT_EQ(page(),
              std::tuple(503, std::string("text/html"), std::string("page past the memory budget\n").size()));
    EXPECT_EQ(platform::memory_held(), at_rest + others.held());

    others.release();
    EXPECT_EQ(token_for(large).first, 200);
    const std::size_t page_size = std::string("<p>Varnok</p>").size() + 100 * 1024;
    EXPECT_EQ(page(), std::tuple(200, std::string("text/html"), page_size));
    // The rendered page is kept for the next replies, which share it, with its copy in a file
    // that connections send from: both stay counted, once, however many replies hold them.
    const auto kept = [](std::size_t size) { return 2 * size + platform::chunked_body_end.size(); };
    EXPECT_EQ(platform::memory_held(), at_rest + kept(page_size));
    {
        platform::Request r;
        platform::Response first, second;
        index(first, r);
        index(second, r);
        ASSERT_TRUE(first.body_shared());
        EXPECT_EQ(&first.body(), &second.body());
        EXPECT_EQ(platform::memory_held(), at_rest + kept(page_size));
    }
    // A page kept is given only while the budget has room for the page, as one to be made is.
    ASSERT_TRUE(
        others.add(platform::memory_budget - platform::small_request_reserve - platform::memory_held()));
    EXPECT_EQ(page(),
              std::tuple(503, std::string("text/html"), std::string("page past the memory budget\n").size()));
    others.release();
    // An edit of the file renders anew: the page kept before goes back to the budget with its
    // last holder.
    {
        platform::Request r;
        platform::Response held_reply;
        index(held_reply, r);
        std::ofstream(dir / "template" / "jwt.html.new") << "<p>{{Other}}</p>";
        fs::rename(dir / "template" / "jwt.html.new", dir / "template" / "jwt.html");
        EXPECT_EQ(page(),
                  std::tuple(200, std::string("text/html"), std::string("<p>Dans le fichier</p>").size()));
        EXPECT_EQ(platform::memory_held(),
                  at_rest + kept(page_size) + kept(std::string("<p>Dans le fichier</p>").size()));
    }
    EXPECT_EQ(platform::memory_held(), at_rest + kept(std::string("<p>Dans le fichier</p>").size()));
    fs::current_path(before);
    fs::remove_all(dir);
}
