/*
 * Gathers per-person figures from the images, activity and annotations tables and turns them into
 * CSV text or a file. member_stats reads the members first, then holds the project lock over its
 * queries, so that one set of prepared statements serves every person in turn. Verdicts are summed
 * in a single pass and looked up by person; the other figures are queried person by person.
 * write_team_csv takes those rows, has team_csv_text format them and writes the bytes. A failed
 * query or write ends the call with its error.
 */
#include "team/stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <tuple>

#include "i18n/translate.hpp"
#include "team/member_store.hpp"

namespace tagloom::team {

namespace {

// The host is entered as id 0 with the role "admin"; the others come from list_members.
struct Person {
  int64_t id;
  std::string name, role;
};

// One statement per figure, each prepared once for all persons.
struct Queries {
  support::Stmt assigned, submitted, objects, verdicts, reviews, times;
};

Result<Queries> prepare(support::Db& db) {
  Queries q;
  q.assigned = TRY(db.prepare("SELECT COUNT(*) FROM images WHERE assignee = ?1"));
  // DISTINCT makes an image that is submitted, rejected and submitted again within the range count
  // once.
  q.submitted = TRY(db.prepare(
      "SELECT COUNT(DISTINCT image_id) FROM activity WHERE member_id = ?1 AND action = 'submit' "
      "AND created_at BETWEEN ?2 AND ?3"));
  // Counts the annotations stored now on the images this person submitted in the range, whoever
  // drew them.
  q.objects = TRY(db.prepare(
      "SELECT COUNT(*) FROM annotations WHERE image_id IN (SELECT DISTINCT image_id FROM activity "
      "WHERE member_id = ?1 AND action = 'submit' AND created_at BETWEEN ?2 AND ?3)"));
  // `target` has no index: one pass over the verdicts serves every person.
  q.verdicts = TRY(db.prepare(
      "SELECT target, SUM(action = 'pass'), SUM(action = 'reject') FROM activity "
      "WHERE action IN ('pass', 'reject') AND target IS NOT NULL AND created_at BETWEEN ?1 AND ?2 GROUP BY target"));
  q.reviews = TRY(db.prepare(
      "SELECT COUNT(*) FROM activity WHERE member_id = ?1 AND action IN ('pass', 'reject') "
      "AND created_at BETWEEN ?2 AND ?3"));
  q.times = TRY(db.prepare(
      "SELECT created_at FROM activity WHERE member_id = ?1 AND created_at BETWEEN ?2 AND ?3 "
      "AND action <> 'login_failed' ORDER BY created_at"));
  return q;
}

// The statement still stands on the previous person's row, so it is reset before the new values
// are bound in order from ?1.
template <class... A>
Result<int64_t> count(support::Stmt& st, const A&... args) {
  st.reset();
  TRY(st.bind_all(args...));
  if (!TRY(st.step())) return int64_t{0};
  return st.col<int64_t>(0);
}

// Sums the gaps between neighbouring actions, which needs the rows in time order. Actions at 0,
// 300 and 601 give 300: the second gap is 301, not below kActiveGapLimit, and adds nothing. A
// single action gives 0.
Result<int64_t> active_secs(support::Stmt& st, int64_t id, int64_t from, int64_t to) {
  st.reset();
  TRY(st.bind_all(id, from, to));
  int64_t total = 0;
  std::optional<int64_t> prev;
  while (TRY(st.step())) {
    int64_t t = st.col<int64_t>(0);
    if (prev && t - *prev < kActiveGapLimit) total += t - *prev;
    prev = t;
  }
  return total;
}

// to_chars ignores the locale, so the decimal sign stays a point and never splits a CSV field.
std::string fixed(double v, int decimals) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Commas and control characters become spaces; a leading formula sign is defused with "'"; a
// double quotation mark makes it a quoted field.
std::string name_field(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      out.push_back(' ');
      ++i;
    } else if (c == ',' || is_control(c)) {
      out.push_back(' ');
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (!out.empty() && (out[0] == '=' || out[0] == '+' || out[0] == '-' || out[0] == '@')) {
    std::string defused(1, '\'');
    defused += out;
    out = std::move(defused);
  }
  // Quoting comes last, so an added apostrophe ends up inside the quotes. Inner quotation marks
  // are doubled: =a"b becomes "'=a""b".
  if (out.find('"') != std::string::npos) {
    std::string quoted = "\"";
    for (char c : out) {
      if (c == '"') quoted.push_back('"');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    return quoted;
  }
  return out;
}

// Any role other than the two named here, not just "admin", is shown as administrator.
std::string role_name(std::string_view role) {
  if (role == "reviewer") return i18n::translate("审核员");
  if (role == "annotator") return i18n::translate("标注员");
  return i18n::translate("管理员");
}

}  // namespace

Result<std::vector<MemberStats>> member_stats(state::Project& project, int64_t from, int64_t to, std::string_view host_name) {
  std::vector<Person> persons{{0, std::string(host_name), "admin"}};
  for (auto& m : TRY(list_members(project))) persons.push_back({m.id, std::move(m.name), std::move(m.role)});

  auto [lock, db] = project.lock();
  Queries q = TRY(prepare(db));
  std::map<int64_t, std::pair<int64_t, int64_t>> verdicts;  // target → passed, rejected
  // No person is bound here, so ?1 and ?2 are the range itself, unlike in the other statements.
  TRY(q.verdicts.bind_all(from, to));
  while (TRY(q.verdicts.step())) verdicts[q.verdicts.col<int64_t>(0)] = {q.verdicts.col<int64_t>(1), q.verdicts.col<int64_t>(2)};
  std::vector<MemberStats> rows;
  for (auto& p : persons) {
    MemberStats s;
    s.member_id = p.id;
    s.name = p.name;
    s.role = p.role;
    s.assigned = TRY(count(q.assigned, p.id));
    s.submitted = TRY(count(q.submitted, p.id, from, to));
    s.objects = TRY(count(q.objects, p.id, from, to));
    if (auto v = verdicts.find(p.id); v != verdicts.end()) std::tie(s.passed, s.rejected) = v->second;
    s.reviews = TRY(count(q.reviews, p.id, from, to));
    s.active_secs = TRY(active_secs(q.times, p.id, from, to));
    // Verdicts received or active time alone do not give the host a row; a member gets one even
    // with all figures at zero.
    if (p.id != 0 || s.assigned != 0 || s.submitted != 0 || s.reviews != 0) rows.push_back(std::move(s));
  }
  return rows;
}

std::string team_csv_text(const std::vector<MemberStats>& rows) {
  std::string out = "\xEF\xBB\xBF";
  out += i18n::translate("成员,角色,当前分配,提交张数,标注对象数,被通过,被打回,通过率,审核次数,工作时长(小时)");
  out += '\n';
  for (const auto& r : rows) {
    int64_t judged = r.passed + r.rejected;
    // With no verdicts the dash avoids a division by zero; 2 passed and 1 rejected give 66.7%.
    std::string rate = judged == 0 ? "-" : fixed(static_cast<double>(r.passed) * 100.0 / static_cast<double>(judged), 1) + "%";
    out += name_field(r.name);
    // The braced list keeps its temporary strings alive until the loop ends. 5400 active seconds
    // are written as 1.50.
    for (const std::string& f :
         {role_name(r.role), std::to_string(r.assigned), std::to_string(r.submitted), std::to_string(r.objects),
          std::to_string(r.passed), std::to_string(r.rejected), rate, std::to_string(r.reviews),
          fixed(static_cast<double>(r.active_secs) / 3600.0, 2)}) {
      out += ',';
      out += f;
    }
    out += '\n';
  }
  return out;
}

Result<int64_t> write_team_csv(state::Project& project, int64_t from, int64_t to, std::string_view host_name,
                               const std::filesystem::path& path) {
  // The rows are complete before the file is opened, so a failing query leaves an existing file
  // untouched.
  auto rows = TRY(member_stats(project, from, to, host_name));
  std::string text = team_csv_text(rows);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io_errno(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // write may accept only part of the text; the loop continues with what is left and repeats an
    // interrupted call.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return fail(AppError::io_errno(err));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return fail(AppError::io_errno(errno));
  return static_cast<int64_t>(rows.size());
}

}  // namespace tagloom::team
