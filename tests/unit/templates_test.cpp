#include "platform/page/templates.hpp"
#include "platform/page/template_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <htmlparser/htmlparser.h>

namespace {

namespace fs = std::filesystem;

const platform::TemplateValues hostile = {
    {"Name", "<b>\"Va'r&</b>"},
    {"Link", "javascript:alert(1)"},
    {"Other", "</script><x>"},
};

std::string render(const std::string& text, const platform::TemplateValues& values = hostile) {
    auto [page, err] = platform::HtmlTemplate::parse("test.html", text);
    EXPECT_FALSE(err) << err.message();
    auto [out, render_err] = page.render(values);
    EXPECT_FALSE(render_err) << render_err.message();
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "templates_test.XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path write(const std::string& name, const std::string& text) const {
        std::ofstream(path_ / name) << text;
        return path_ / name;
    }

private:
    fs::path path_;
};

TEST(HtmlTemplate, EscapesEachValueForThePlaceItLandsIn) {
    struct Case {
        const char* where;
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"text", "<p>{{Name}}</p>", "<p>&lt;b&gt;&quot;Va&#39;r&amp;&lt;/b&gt;</p>"},
        {"quoted attribute", "<i title=\"{{Name}}\">",
         "<i title=\"&lt;b&gt;&quot;Va&#39;r&amp;&lt;/b&gt;\">"},
        {"unquoted attribute", "<i title={{Name}}>", "<i title=_b__Va_r___b_>"},
        {"URL scheme checked", "<a href=\"{{Link}}\">", "<a href=\"#\">"},
        {"URL query", "<a href=\"/x?q={{Other}}\">", "<a href=\"/x?q=%3C/script%3E%3Cx%3E\">"},
        {"script string", "<script>var s = '{{Other}}';</script>",
         "<script>var s = '\\x3c/script\\x3e\\x3cx\\x3e';</script>"},
        {"script value", "<script>var v = {{Name}};</script>",
         "<script>var v = \"\\u003cb\\u003e\\\"Va\\u0027r\\u0026\\u003c/b\\u003e\";</script>"},
        {"event handler", "<i onclick=\"f('{{Name}}')\">",
         "<i onclick=\"f('\\x3cb\\x3e\\x22Va\\x27r\\x26\\x3c/b\\x3e')\">"},
        {"style", "<style>p { color: {{Name}}; }</style>", "<style>p { color: bVarb; }</style>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.source), c.expected) << c.where;
    }
}

// A value inside a URL is percent-encoded for the part it lands in, whatever the attribute's
// quotes; at the URL's start only the scheme is checked, as before.
TEST(HtmlTemplate, EscapesValuesInUrlsForTheirPart) {
    const std::string value = "x y&z=1#f+g/h?i:j@k'l\"<>%\xC3\xA9";
    const std::string path = "x%20y%26z%3D1%23f+g%2Fh%3Fi%3Aj%40k%27l%22%3C%3E%25%C3%A9";
    const std::string query = "x%20y%26z%3D1%23f%2Bg/h?i:j@k%27l%22%3C%3E%25%C3%A9";
    const std::string fragment = "x%20y%26z%3D1%23f+g/h?i:j@k%27l%22%3C%3E%25%C3%A9";
    const std::string long_path = "/" + std::string(300, 'a') + "/";
    struct Case {
        const char* where;
        std::string source;
        std::string expected;
    };
    const Case cases[] = {
        {"path", "<a href=\"/p/{{V}}\">", "<a href=\"/p/" + path + "\">"},
        {"path, single quotes", "<a href='/p/{{V}}'>", "<a href='/p/" + path + "'>"},
        {"path, no quotes", "<a href=/p/{{V}}>", "<a href=/p/" + path + ">"},
        {"path of an absolute URL", "<img src=\"https://h.example/{{V}}.png\">",
         "<img src=\"https://h.example/" + path + ".png\">"},
        {"query", "<a href=\"/s?q={{V}}&amp;n=1\">", "<a href=\"/s?q=" + query + "&amp;n=1\">"},
        {"query, single quotes", "<form action='/s?a=1&amp;q={{V}}'>",
         "<form action='/s?a=1&amp;q=" + query + "'>"},
        {"query, no quotes", "<a href=/s?q={{V}}>", "<a href=/s?q=" + query + ">"},
        {"fragment", "<a href=\"/p?q=1#{{V}}\">", "<a href=\"/p?q=1#" + fragment + "\">"},
        {"fragment, no quotes", "<a href=#{{V}}>", "<a href=#" + fragment + ">"},
        {"beyond what the parser keeps of a URL", "<a href=\"" + long_path + "{{V}}\">",
         "<a href=\"" + long_path + "x%20y%26z%3D1%23f%2Bg%2Fh%3Fi%3Aj%40k%27l%22%3C%3E%25%C3%A9\">"},
        {"start", "<a href=\"{{V}}\">", "<a href=\"x y&amp;z=1#f+g/h?i:j@k&#39;l&quot;&lt;&gt;%\xC3\xA9\">"},
        {"start, single quotes", "<a href='{{V}}'>",
         "<a href='x y&amp;z=1#f+g/h?i:j@k&#39;l&quot;&lt;&gt;%\xC3\xA9'>"},
        {"after other delimiters", "{{=<% %>=}}<a href=\"/p/<%V%>\">", "<a href=\"/p/" + path + "\">"},
        {"not a URL attribute", "<i title=\"/p/{{V}}\">",
         "<i title=\"/p/x y&amp;z=1#f+g/h?i:j@k&#39;l&quot;&lt;&gt;%\xC3\xA9\">"},
        {"a modifier of the template's own", "<a href=\"/s?q={{V:u}}\">",
         "<a href=\"/s?q=x+y%26z%3D1%23f%2Bg/h%3Fi%3Aj%40k%27l%22%3C%3E%25%C3%A9\">"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render(c.source, {{"V", value}}), c.expected) << c.where;
    }

    // A value after the URL's start cannot finish a scheme or add user info to a host; one at
    // the start is refused when its scheme is not http or https.
    const Case joined[] = {
        {"scheme", "<a href=\"java{{V}}\">", "<a href=\"javascript%3Aalert(1)%40x\">"},
        {"user info", "<a href=\"https://{{V}}\">", "<a href=\"https://script%3Aalert(1)%40x\">"},
        {"start", "<a href=\"{{V}}\">", "<a href=\"#\">"},
    };
    for (const auto& c : joined) {
        EXPECT_EQ(render(c.source, {{"V", "script:alert(1)@x"}}), c.expected) << c.where;
    }
}

// In a script's code a value becomes a double-quoted string literal that holds it exactly; in a
// string, a comment, a regular expression or an event handler ctemplate's escaping stays.
TEST(HtmlTemplate, WritesValuesInScriptCodeAsStringLiterals) {
    const std::string value = "</script>&\"'\\\n\r\t\x01\x7f`${x}\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9\xFF 42";
    const std::string literal =
        "\"\\u003c/script\\u003e\\u0026\\\"\\u0027\\\\\\n\\r\\t\\u0001\x7f\\u0060\\u0024{x}"
        "\\u2028\\u2029\xC3\xA9\\ufffd 42\"";
    struct Case {
        const char* where;
        std::string source;
        std::string expected;
    };
    const Case cases[] = {
        {"statement", "<script>var v = {{V}};</script>", "<script>var v = " + literal + ";</script>"},
        {"after a string", "<script>f('a', {{V}});</script>", "<script>f('a', " + literal + ");</script>"},
        {"after a comment", "<script>/* c */ f({{V}});</script>",
         "<script>/* c */ f(" + literal + ");</script>"},
        {"a second script", "<script>a()</script><p>x</p><script>b({{V}})</script>",
         "<script>a()</script><p>x</p><script>b(" + literal + ")</script>"},
        {"single-quoted string", "<script>var s = '{{V}}';</script>", ""},
        {"double-quoted string", "<script>var s = \"{{V}}\";</script>", ""},
        {"line comment", "<script>// {{V}}\n</script>", ""},
        {"regular expression", "<script>var r = /a{{V}}/;</script>", ""},
        {"event handler", "<i onclick=\"f({{V}})\">", ""},
        {"a modifier of the template's own", "<script>var v = {{V:none}};</script>", ""},
    };
    for (const auto& c : cases) {
        if (!c.expected.empty()) {
            EXPECT_EQ(render(c.source, {{"V", value}}), c.expected) << c.where;
            continue;
        }
        // Unchanged: as ctemplate escapes the same text by itself.
        ctemplate::TemplateCache cache;
        ASSERT_TRUE(cache.StringToTemplateCache("case.html", "{{%AUTOESCAPE context=\"HTML\"}}" + c.source,
                                                ctemplate::DO_NOT_STRIP));
        cache.Freeze();
        ctemplate::TemplateDictionary dictionary("case.html");
        dictionary.SetValue("V", value);
        std::string theirs;
        ASSERT_TRUE(cache.ExpandNoLoad("case.html", ctemplate::DO_NOT_STRIP, &dictionary, nullptr, &theirs));
        EXPECT_EQ(render(c.source, {{"V", value}}), theirs) << c.where;
    }
}

TEST(HtmlTemplate, ScriptAndStyleOfThePageSurviveUnchanged) {
    const std::string page =
        "<style>a > b { content: '<'; }</style>\n"
        "<script>// it's a comment\n"
        "if (a < b && c > d) { s = '<p>' + `t${x}`; } const re = /[<]/;\n"
        "</script>\n";
    EXPECT_EQ(render(page + "<p>{{Name}}</p>"), page + "<p>&lt;b&gt;&quot;Va&#39;r&amp;&lt;/b&gt;</p>");
}

TEST(HtmlTemplate, MissingValuesRenderEmpty) {
    EXPECT_EQ(render("<p>[{{Nobody}}]</p>", {}), "<p>[]</p>");
}

// Values are looked up by a dictionary of our own; it must expand every construct as ctemplate's
// own TemplateDictionary does with the same values set.
TEST(HtmlTemplate, ExpandsAsCtemplatesOwnDictionary) {
    const std::string cases[] = {
        "<p>{{Name}}</p><a href=\"{{Link}}\" title='{{Other}}'>x</a>",
        "<script>var a = '{{Name}}', b = \"{{Link}}\";</script><style>p { color: {{Other}} }</style>",
        "<p>[{{Nobody}}]{{BI_SPACE}}[{{BI_NEWLINE}}]</p>",
        "{{#Section}}<p>{{Name}}</p>{{/Section}}{{#Name}}shown?{{/Name}}<i>{{Other}}</i>",
        "<p>{{>Included}}</p>{{! a comment }}<b>{{Name:none}}</b>",
        // Placeholders with modifiers of their own are left to ctemplate, in URLs too.
        "<a href=\"/x?q={{Name:h}}&amp;r={{Link:url_query_escape}}\">{{Other:html_escape}}</a>",
    };
    for (const auto& text : cases) {
        auto [page, err] = platform::HtmlTemplate::parse("case.html", text);
        ASSERT_FALSE(err) << err.message();
        const auto [ours, render_err] = page.render(hostile);
        EXPECT_FALSE(render_err) << render_err.message();

        ctemplate::TemplateCache cache;
        ASSERT_TRUE(cache.StringToTemplateCache("case.html", "{{%AUTOESCAPE context=\"HTML\"}}" + text,
                                                ctemplate::DO_NOT_STRIP));
        cache.Freeze();
        ctemplate::TemplateDictionary dictionary("case.html");
        for (const auto& [key, value] : hostile) dictionary.SetValue(key, value);
        std::string theirs;
        EXPECT_TRUE(cache.ExpandNoLoad("case.html", ctemplate::DO_NOT_STRIP, &dictionary, nullptr, &theirs));
        EXPECT_EQ(ours, theirs) << text;
    }
}

TEST(TemplateFile, ErrorsNameTheFileAndTheCause) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.html").string();
    EXPECT_EQ(platform::TemplateFile(missing).current().second.message(),
              "open " + missing + ": no such file or directory");

    EXPECT_EQ(platform::TemplateFile(dir.path().string()).current().second.message(),
              "read " + dir.path().string() + ": is a directory");

    // ctemplate's own report goes into the error, not to standard error, which other writers
    // of std::cerr still reach.
    const std::string broken = dir.write("broken.html", "<p>{{Name</p>").string();
    testing::internal::CaptureStderr();
    const auto broken_err = platform::TemplateFile(broken).current().second;
    std::cerr << "still here" << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still here\n");
    EXPECT_EQ(broken_err.message(),
              "parse " + broken + ": No ending '}}' when parsing name starting with 'Name</p>'");

    // The file cannot switch escaping off: a pragma of its own comes after ours.
    const std::string pragma = dir.write("pragma.html", "{{%AUTOESCAPE context=\"TEXT\"}}{{Name}}").string();
    const auto err = platform::TemplateFile(pragma).current().second;
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("parse " + pragma + ": ")) << err.message();
}

// What a kept render holds: its text, and the text with the end of a chunk in its file.
std::size_t kept_size(const platform::SharedBody& body) {
    return body->bytes.size() +
           (body->file() >= 0 ? body->bytes.size() + platform::chunked_body_end.size() : 0);
}

std::string file_text(int fd) {
    std::string text(1 << 16, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return text;
}

// A render kept is given again only for the values it was made with, with its copy in a sealed
// file; both are counted against the budget, once, while the template or any reply holds them.
TEST(HtmlTemplate, KeepsARenderForItsValuesAndCountsItOnce) {
    auto [page, err] = platform::HtmlTemplate::parse("kept.html", "<p>{{Name}}</p>" + std::string(5000, 'k'));
    ASSERT_FALSE(err) << err.message();
    const platform::TemplateValues one = {{"Name", "one"}}, two = {{"Name", "two"}};
    const std::size_t at_rest = platform::memory_held();
    EXPECT_EQ(page.kept_render(one), nullptr);

    platform::HeldMemory counted;
    ASSERT_TRUE(counted.add(page.size_hint()));
    platform::SharedBody first = page.keep_render(page.render(one).first, one, std::move(counted));
    EXPECT_EQ(first->bytes, page.render(one).first);
    ASSERT_GE(first->file(), 0);
    EXPECT_EQ(file_text(first->file()), first->bytes + std::string(platform::chunked_body_end));
    EXPECT_EQ(::write(first->file(), "x", 1), -1);  // sealed
    EXPECT_EQ(page.kept_render(one), first);
    EXPECT_EQ(page.kept_render(two), nullptr);
    EXPECT_EQ(page.kept_render({{"Name", "one"}, {"Other", ""}}), nullptr);
    EXPECT_EQ(platform::memory_held(), at_rest + kept_size(first));

    // Other values replace it; the first stays counted while a reply still holds it.
    const platform::SharedBody second = page.keep_render(page.render(two).first, two, platform::HeldMemory());
    EXPECT_EQ(page.kept_render(one), nullptr);
    EXPECT_EQ(page.kept_render(two), second);
    EXPECT_EQ(platform::memory_held(), at_rest + kept_size(first) + kept_size(second));
    first.reset();
    EXPECT_EQ(platform::memory_held(), at_rest + kept_size(second));
}

// Each template has a cache of its own: a text parsed under a name already parsed is not
// taken for the one before it.
TEST(HtmlTemplate, ParsesEachTextAnewUnderTheSameName) {
    const auto render = [](const std::string& text) {
        return platform::HtmlTemplate::parse("page.html", text).first.render({{"Name", "x"}}).first;
    };
    EXPECT_EQ(render("<p>one {{Name}}</p>"), "<p>one x</p>");
    EXPECT_EQ(render("<p>two {{Name}}</p>"), "<p>two x</p>");
}

void set_mtime(const fs::path& path, const timespec& when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

// The parsed template is kept while the file's identity and state stay as they were, even when
// its bytes changed behind them; any change of state, and another thread, parse anew.
TEST(TemplateFile, KeepsTheParsedTemplateWhileTheFileStaysTheSame) {
    TempDir dir;
    const auto path = dir.write("page.html", "<p>one {{Name}}</p>");
    const platform::TemplateFile file(path.string());
    const auto render_now = [&file] {
        auto [page, err] = file.current();
        if (err) return "error: " + err.message();
        return page->render({{"Name", "x"}}).first;
    };
    EXPECT_EQ(render_now(), "<p>one x</p>");
    const auto first = file.current().first;
    EXPECT_EQ(file.current().first, first);

    // The same size and modification time: nothing tells the new bytes apart.
    const timespec stamp = mtime_of(path);
    dir.write("page.html", "<p>two {{Name}}</p>");
    set_mtime(path, stamp);
    EXPECT_EQ(render_now(), "<p>one x</p>");

    std::string other_thread;
    std::thread([&] { other_thread = render_now(); }).join();
    EXPECT_EQ(other_thread, "<p>two x</p>");

    set_mtime(path, {stamp.tv_sec, (stamp.tv_nsec + 1) % 1000000000});
    EXPECT_EQ(render_now(), "<p>two x</p>");

    fs::remove(path);
    EXPECT_EQ(render_now(), "error: open " + path.string() + ": no such file or directory");
    dir.write("page.html", "<p>{{Name");
    EXPECT_TRUE(render_now().starts_with("error: parse " + path.string() + ": ")) << render_now();
    dir.write("page.html", "<p>three {{Name}}</p>");
    EXPECT_EQ(render_now(), "<p>three x</p>");
}

// While the file cannot be read, the page last parsed is kept, on the thread that parsed it and on
// any other; a file that reads but does not parse drops it.
TEST(TemplateFile, KeepsThePageLastParsedWhileTheFileCannotBeRead) {
    TempDir dir;
    const auto path = dir.write("page.html", "<p>one {{Name}}</p>");
    const platform::TemplateFile file(path.string());
    // What current() gives: the page rendered (or "none") and the error with its code.
    const auto now = [&file] {
        auto [page, err] = file.current();
        std::string shown = page != nullptr ? page->render({{"Name", "x"}}).first : "none";
        if (err) shown += " / " + std::to_string(err.code()) + " " + err.message();
        return shown;
    };
    const auto on_a_new_thread = [&] {
        std::string shown;
        std::thread([&] { shown = now(); }).join();
        return shown;
    };
    const std::string unreadable = " / " + std::to_string(platform::template_unreadable) + " ";
    EXPECT_EQ(now(), "<p>one x</p>");

    fs::remove(path);
    EXPECT_EQ(now(), "<p>one x</p>" + unreadable + "open " + path.string() + ": no such file or directory");
    EXPECT_EQ(on_a_new_thread(),
              "<p>one x</p>" + unreadable + "open " + path.string() + ": no such file or directory");
    fs::create_directory(path);
    EXPECT_EQ(on_a_new_thread(), "<p>one x</p>" + unreadable + "read " + path.string() + ": is a directory");
    fs::remove(path);

    // This thread parsed "two" last, another thread "three" since: the newer page is kept.
    dir.write("page.html", "<p>two {{Name}}</p>");
    EXPECT_EQ(now(), "<p>two x</p>");
    dir.write("page.html", "<p>three {{Name}}</p>");
    EXPECT_EQ(on_a_new_thread(), "<p>three x</p>");
    fs::remove(path);
    EXPECT_EQ(now(), "<p>three x</p>" + unreadable + "open " + path.string() + ": no such file or directory");

    dir.write("page.html", "<p>{{Name");
    EXPECT_TRUE(now().starts_with("none / 0 parse " + path.string() + ": ")) << now();
    fs::remove(path);
    EXPECT_EQ(now(), "none" + unreadable + "open " + path.string() + ": no such file or directory");
    EXPECT_EQ(on_a_new_thread(),
              "none" + unreadable + "open " + path.string() + ": no such file or directory");

    const platform::TemplateFile never_read((dir.path() / "missing.html").string());
    EXPECT_EQ(never_read.current().first, nullptr);
    EXPECT_EQ(never_read.current().second.code(), platform::template_unreadable);
}

// Renders and parse failures on many threads at once: every thread must get its own output and
// its own error text.
TEST(HtmlTemplate, ConcurrentRendersStayApart) {
    constexpr int threads = 8;
    constexpr int rounds = 1000;
    std::vector<int> wrong(threads, 0);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &wrong] {
            const std::string id = std::to_string(t);
            for (int i = 0; i < rounds; ++i) {
                if (t % 2 == 0) {
                    auto [page, err] =
                        platform::HtmlTemplate::parse("t" + id, "<a title=\"{{Name}}\">{{Other}}</a>");
                    auto [out, render_err] = page.render({{"Name", "<" + id + ">"}, {"Other", id + "&"}});
                    if (err || render_err || out != "<a title=\"&lt;" + id + "&gt;\">" + id + "&amp;</a>") {
                        ++wrong[t];
                    }
                } else {
                    auto [page, err] = platform::HtmlTemplate::parse("bad" + id, "{{#S" + id + "}}");
                    if (err.message() != "parse bad" + id + ": File ended before all sections were closed") {
                        ++wrong[t];
                    }
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// The page the service ships: it parses, and both values land in HTML text, escaped as such.
TEST(HtmlTemplate, ServicePageRendersItsValuesAsText) {
    const auto path = fs::path(__FILE__).parent_path() / "../../template/jwt.html";
    const platform::TemplateFile file(path.string());
    auto [page, err] = file.current();
    ASSERT_FALSE(err) << err.message();
    ASSERT_NE(page, nullptr);
    auto [out, render_err] = page->render({{"Name", "<zz>N&</zz>"}, {"Other", "<zz>O\"</zz>"}});
    ASSERT_FALSE(render_err) << render_err.message();
    EXPECT_NE(out.find("&lt;zz&gt;N&amp;&lt;/zz&gt;"), std::string::npos);
    EXPECT_NE(out.find("&lt;zz&gt;O&quot;&lt;/zz&gt;"), std::string::npos);
    EXPECT_EQ(out.find("<zz>"), std::string::npos);
}

// ---- ctemplate's HTML parser ---------------------------------------------------------------------
//
// The escaping asks ctemplate's own parser where each placeholder lands. These pin the parser's
// answers that it relies on, so that another ctemplate build (or headers in third_party/ctemplate
// that do not match the library) fails here rather than escaping silently otherwise.

namespace hp = ctemplate_htmlparser;

// The parser after `html`, where each "{{V}}" is a placeholder's value: text it does not see,
// told with htmlparser_insert_text as the templates do.
class ParsedHtml {
public:
    explicit ParsedHtml(std::string_view html) : parser_(hp::htmlparser_new()) {
        for (;;) {
            const auto at = html.find("{{V}}");
            const auto text = html.substr(0, at);
            hp::htmlparser_parse(parser_, text.data(), static_cast<int>(text.size()));
            if (at == std::string_view::npos) break;
            hp::htmlparser_insert_text(parser_);
            html.remove_prefix(at + 5);
        }
    }
    ~ParsedHtml() { hp::htmlparser_delete(parser_); }
    ParsedHtml(const ParsedHtml&) = delete;
    ParsedHtml& operator=(const ParsedHtml&) = delete;
    hp::htmlparser_ctx* get() const { return parser_; }

private:
    hp::htmlparser_ctx* parser_;
};

// Where a value lands: the state, the attribute's type, whether a URL starts there, and the
// script state where the parser is in JavaScript (-1: not in JavaScript).
TEST(HtmlParser, TellsWhereAValueLands) {
    struct Case {
        const char* html;
        int state;
        int attr_type;
        bool url_start;
        int js_state;
    };
    const Case cases[] = {
        {"<p>", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false, -1},
        {"<p><!-- ", hp::HTMLPARSER_STATE_COMMENT, hp::HTMLPARSER_ATTR_NONE, false, -1},
        {"<p title=\"", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_REGULAR, false, -1},
        {"<a href=\"", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, true, -1},
        {"<a href='", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, true, -1},
        {"<a href=", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, true, -1},
        {"<a href=\"/p/", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<a href=/p/", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<a href=\"{{V}}/x?", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<a href=x{{V}}", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<img src=\"https://h.example/", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<form action='/s?a=1&amp;q=", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_URI, false, -1},
        {"<meta http-equiv=\"refresh\" content=\"5; URL=", hp::HTMLPARSER_STATE_VALUE,
         hp::HTMLPARSER_ATTR_URI, true, -1},
        // An inserted value ends an unquoted attribute's value at the next space.
        {"<a href={{V}} title=\"", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_REGULAR, false, -1},
        {"<a href=\"/p\">", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false, -1},
        {"<style>p { color: ", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false, -1},
        {"<script>var x = ", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_TEXT},
        {"<script>f(a / ", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_TEXT},
        // Template literals are not known: a backtick leaves the parser in code.
        {"<script>a = `", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_TEXT},
        {"<script>var s = \"", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_DQ},
        {"<script>var s = '", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_Q},
        {"<script>var r = /a", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_REGEXP},
        {"<script>// ", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_COMMENT},
        {"<script>/* ", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false,
         hp::JSPARSER_STATE_COMMENT},
        {"<script>x</script><p>", hp::HTMLPARSER_STATE_TEXT, hp::HTMLPARSER_ATTR_NONE, false, -1},
        {"<button onclick=\"", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_JS, false,
         hp::JSPARSER_STATE_TEXT},
        {"<button onclick=\"f('", hp::HTMLPARSER_STATE_VALUE, hp::HTMLPARSER_ATTR_JS, false,
         hp::JSPARSER_STATE_Q},
    };
    for (const auto& c : cases) {
        const ParsedHtml html(c.html);
        EXPECT_EQ(hp::htmlparser_state(html.get()), c.state) << c.html;
        EXPECT_EQ(hp::htmlparser_attr_type(html.get()), c.attr_type) << c.html;
        EXPECT_EQ(hp::htmlparser_is_url_start(html.get()) != 0, c.url_start) << c.html;
        EXPECT_EQ(hp::htmlparser_in_js(html.get()) != 0, c.js_state != -1) << c.html;
        if (c.js_state != -1) {
            EXPECT_EQ(hp::htmlparser_js_state(html.get()), c.js_state) << c.html;
        }
    }
}

// Inside a URL after its start: the value's text so far (what comes after an inserted value
// only), capped at 255 bytes, and how far into the value the parser is, which goes on past the cap.
TEST(HtmlParser, KeepsTheUrlSeenSoFar) {
    const std::string long_path = "/" + std::string(300, 'a') + "/";
    struct Case {
        std::string html;
        std::string value;
        int value_index;
    };
    const Case cases[] = {
        {"<a href=\"/p/", "/p/", 3},
        {"<a href=/s?q=", "/s?q=", 5},
        {"<a href='/p?q=1#", "/p?q=1#", 7},
        {"<a href=\"https://h.example/", "https://h.example/", 18},
        {"<a href=\"{{V}}/x?", "/x?", 3},
        {"<a href=x{{V}}", "x", 1},
        {"<a href=\"" + long_path, long_path.substr(0, 255), 302},
    };
    for (const auto& c : cases) {
        const ParsedHtml html(c.html);
        const char* value = hp::htmlparser_value(html.get());
        ASSERT_NE(value, nullptr) << c.html;
        EXPECT_EQ(value, c.value) << c.html;
        EXPECT_EQ(hp::htmlparser_value_index(html.get()), c.value_index) << c.html;
    }
}

}  // namespace
