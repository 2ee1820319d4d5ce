// The project's libre modules must replace libre.a's members completely:
// every global symbol of a replaced member comes from the project, and no
// replaced member is linked into a binary.  Checked on the linker maps of
// the test binaries and on libre.a itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Three sources are compared: the list of replaced members, the symbols nm prints for both
// archives, and the linker maps. SetUp() ties each list entry to one libre member and stores that
// member's global symbols. The tests look these up in the project archive and pass each map
// through parse_map() and replaced_members_linked(). A member is identified by its name together
// with a symbol, because an archive can hold several members of the same name. A small handwritten
// map goes through the same two functions to show that they do report a replaced member.
struct Replaced {
	std::string member;
	std::string key;
	std::set<std::string> symbols; // global definitions of that member
};

// Every binary linked through zt_link_map() leaves its map here.
std::vector<std::string> link_maps()
{
	std::vector<std::string> out;
	std::error_code ec;
	// With an error code passed in, a missing directory gives an empty list instead of an
	// exception; the caller asserts that the list is not empty.
	for (auto &e : std::filesystem::directory_iterator(ZT_LINK_MAP_DIR, ec))
		if (e.path().extension() == ".map")
			out.push_back(e.path().string());
	return out;
}

// Returns what the command wrote to standard output. The exit status is not looked at, so a
// command that fails looks like one without output, and callers have to treat an empty result as
// an error.
std::string run(const std::string &cmd)
{
	std::string out;
	// NOLINTNEXTLINE(cert-env33-c): the test's own nm over build outputs
	std::unique_ptr<FILE, int (*)(FILE *)> p(popen(cmd.c_str(), "r"),
						 pclose);
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p.get())) > 0)
		out.append(buf, n);
	return out;
}

// Global definitions of each archive member, in archive order (members
// with the same name stay separate).
std::vector<std::pair<std::string, std::set<std::string>>> archive_members(
	const std::string &archive)
{
	std::vector<std::pair<std::string, std::set<std::string>>> members;
	// Undefined references are left out, otherwise a member that merely calls udp_send would seem
	// to define it.
	std::stringstream ss(run(std::string(ZT_NM) + " -g --defined-only " +
				 archive + " 2>/dev/null"));
	std::string line;
	// A line such as "udp.o:" opens a new member, and "0000000000000010 T udp_send" adds udp_send
	// to the member opened last. Other lines are skipped.
	static const std::regex header(R"(^(\S+):$)");
	static const std::regex def(R"(^[0-9a-fA-F]*\s+[A-Za-z]\s+(\S+)$)");
	std::smatch m;
	while (std::getline(ss, line)) {
		if (std::regex_match(line, m, header))
			members.push_back({m[1], {}});
		else if (!members.empty() && std::regex_match(line, m, def))
			members.back().second.insert(m[1]);
	}
	return members;
}

std::vector<Replaced> load_replaced()
{
	std::vector<Replaced> list;
	std::ifstream in(ZT_REPLACED_LIST);
	std::string line;
	while (std::getline(in, line)) {
		// Text after a hash is dropped before the split, so "udp.o udp_listen # note" gives the
		// member udp.o with the key udp_listen. Blank lines and lines with a single word add
		// nothing.
		auto hash = line.find('#');
		if (hash != std::string::npos)
			line.erase(hash);
		std::stringstream ls(line);
		Replaced r;
		if (ls >> r.member >> r.key)
			list.push_back(r);
	}
	return list;
}

// What a linker map says about one binary.
struct LinkMap {
	// symbol -> input file (archive(member) or object) that defines it
	std::map<std::string, std::string> defined_in;
	// libre.a members linked, with the symbols the map lists for each
	std::vector<std::pair<std::string, std::set<std::string>>> libre_members;
	// (member, symbol that pulled it in)
	std::vector<std::pair<std::string, std::string>> pulled_for;
};

// Reads the map in one pass with two states. The archive section at the top yields pairs of member
// and reason; after it, an input file line sets current, and the symbol lines that follow are
// credited to that file until the next input file line.
LinkMap parse_map(const std::string &path, const std::string &libre)
{
	LinkMap lm;
	std::ifstream in(path);
	std::string line, current, pending_member;
	// The section name is optional because the linker puts a long one, such as .text.udp_listen,
	// on a line of its own and continues with address, size and file on the next.
	static const std::regex input_file(
		R"(^\s*(?:\S+\s+)?0x[0-9a-fA-F]+\s+0x[0-9a-fA-F]+\s+(\S+)$)");
	// Takes only an address followed by a single name, so assignments such as ". = ALIGN (0x8)"
	// are not read as symbols.
	static const std::regex symbol(
		R"(^\s+0x[0-9a-fA-F]+\s+([A-Za-z_.$][\w.$@]*)\s*$)");
	static const std::regex member(R"(^(\S+)\((\S+)\)$)");
	static const std::regex reason(R"(^\s+\S+\s+\((\S+)\)$)");
	std::smatch m;
	bool in_archive_section = false;
	// A member shows up once per section, for example for .text and .data. The index gives all of
	// them one slot, so their symbols end up in one set.
	std::map<std::string, size_t>
		member_index; // input file -> libre_members slot

	while (std::getline(in, line)) {
		if (line.rfind("Archive member included", 0) == 0) {
			in_archive_section = true;
			continue;
		}
		if (in_archive_section) {
			if (line.rfind("Discarded input sections", 0) == 0 ||
			    line.rfind("Memory Configuration", 0) == 0 ||
			    line.rfind("Allocating common symbols", 0) == 0) {
				in_archive_section = false;
			}
			else if (std::regex_match(line, m, member)) {
				// The reason stands on the line after the member. For a member of another archive
				// the name is left empty, which makes the branch below skip that reason.
				pending_member =
					m[1].str() == libre ? m[2].str() : "";
				continue;
			}
			else if (!pending_member.empty() &&
				 std::regex_match(line, m, reason)) {
				lm.pulled_for.emplace_back(pending_member,
							   m[1]);
				pending_member.clear();
				continue;
			}
			else {
				continue;
			}
		}
		if (std::regex_match(line, m, input_file)) {
			current = m[1];
			std::smatch mm;
			if (std::regex_match(current, mm, member) &&
			    mm[1].str() == libre &&
			    !member_index.count(current)) {
				member_index[current] = lm.libre_members.size();
				lm.libre_members.push_back({mm[2], {}});
			}
			continue;
		}
		if (!current.empty() && std::regex_match(line, m, symbol)) {
			// emplace() keeps the first entry, so a symbol listed again later stays with the file
			// that was seen first.
			lm.defined_in.emplace(m[1], current);
			auto it = member_index.find(current);
			if (it != member_index.end())
				lm.libre_members[it->second].second.insert(
					m[1]);
		}
	}
	return lm;
}

class OverlayTest : public ::testing::Test {
      protected:
	void SetUp() override
	{
		replaced_ = load_replaced();
		ASSERT_FALSE(replaced_.empty())
			<< "no replaced members listed in " << ZT_REPLACED_LIST;
		auto members = archive_members(ZT_LIBRE_ARCHIVE);
		ASSERT_FALSE(members.empty())
			<< "cannot list " << ZT_LIBRE_ARCHIVE;
		for (auto &r : replaced_) {
			// Zero hits mean a stale list entry, and two mean that the key does not tell namesakes
			// apart. Either would leave the wrong symbols, or none, to check, so the test stops
			// here.
			int found = 0;
			for (auto &[name, syms] : members) {
				if (name == r.member && syms.count(r.key)) {
					r.symbols = syms;
					++found;
				}
			}
			ASSERT_EQ(found, 1)
				<< r.member << " with " << r.key
				<< " does not name exactly one member of libre.a";
		}
	}

	std::vector<Replaced> replaced_;
};

TEST_F(OverlayTest, ProjectArchiveDefinesEverySymbolOfEachReplacedMember)
{
	// The symbols of all project members are merged, since it does not matter which of them
	// provides a definition.
	std::set<std::string> project;
	for (auto &[name, syms] : archive_members(ZT_PROJECT_ARCHIVE))
		project.insert(syms.begin(), syms.end());
	ASSERT_FALSE(project.empty()) << "cannot list " << ZT_PROJECT_ARCHIVE;

	for (auto &r : replaced_)
		for (auto &s : r.symbols)
			EXPECT_TRUE(project.count(s))
				<< s << " of libre.a's " << r.member
				<< " has no definition in the project";
}

// Every way the map shows a replaced member linked, as readable lines.
std::vector<std::string> replaced_members_linked(
	const LinkMap &lm, const std::vector<Replaced> &replaced)
{
	// Name and symbol must both match. A ctrans.o pulled in for rtmp_amf_request is not reported,
	// because that symbol is not among those of the replaced ctrans.o.
	auto find = [&](const std::string &name,
			const std::string &sym) -> bool {
		for (auto &r : replaced)
			if (r.member == name && r.symbols.count(sym))
				return true;
		return false;
	};
	std::vector<std::string> out;
	auto report = [&out](const std::string &member, const char *why,
			     const std::string &sym) {
		std::string line = "REPLACED libre.a member ";
		line += member;
		line += " was linked (";
		line += why;
		line += sym;
		line += ")";
		out.push_back(std::move(line));
	};
	// Reasons come before definitions; the test with the handwritten map relies on this order.
	for (auto &[member, sym] : lm.pulled_for)
		if (find(member, sym))
			report(member, "pulled in for ", sym);
	for (auto &[member, syms] : lm.libre_members)
		for (auto &s : syms)
			if (find(member, s))
				report(member, "defines ", s);
	return out;
}

TEST_F(OverlayTest, LinkedBinariesTakeNoReplacedMemberFromLibre)
{
	auto maps = link_maps();
	ASSERT_FALSE(maps.empty()) << "no link maps in " << ZT_LINK_MAP_DIR;

	for (auto &path : maps) {
		SCOPED_TRACE(path);
		LinkMap lm = parse_map(path, ZT_LIBRE_ARCHIVE);
		// Without this, a map in which no libre member was recognised would pass the next check
		// with nothing examined.
		EXPECT_FALSE(lm.pulled_for.empty())
			<< "no libre.a member found in the map";

		for (auto &v : replaced_members_linked(lm, replaced_))
			ADD_FAILURE() << v;

		// The positive side of the check: these symbols must be present and come from a member of
		// the project archive. The assertion has to come first, because the iterator is
		// dereferenced right after it.
		for (const char *s : {"udp_listen", "udp_send", "tmr_start"}) {
			auto it = lm.defined_in.find(s);
			ASSERT_NE(it, lm.defined_in.end())
				<< s << " not in the map";
			EXPECT_NE(it->second.find(ZT_PROJECT_ARCHIVE_NAME "("),
				  std::string::npos)
				<< s << " comes from " << it->second
				<< ", not from the project";
		}
	}
}

// The check itself: a map in which libre's udp.o was linked must be caught,
// while members that stay (mcast.o beside it, the RTMP namesake of other
// modules' ctrans.o) are not.
TEST_F(OverlayTest, CatchesAReplacedMemberInAMap)
{
	const std::string libre = ZT_LIBRE_ARCHIVE;
	// The process id keeps test runs in parallel from writing to the same file.
	auto path =
		std::filesystem::temp_directory_path() /
		("zt_overlay_fixture_" + std::to_string(::getpid()) + ".map");
	{
		// The enclosing braces close the stream, and so flush it, before parse_map() opens the
		// file.
		std::ofstream out(path);
		out << "Archive member included to satisfy reference by file (symbol)\n\n"
		    << libre << "(udp.o)\n"
		    << "                              " << libre
		    << "(rtp.o) (udp_send)\n"
		    << libre << "(mcast.o)\n"
		    << "                              main.o (udp_multicast_join)\n"
		    << libre << "(ctrans.o)\n"
		    << "                              " << libre
		    << "(amf.o) (rtmp_amf_request)\n"
		    << "\nMemory Configuration\n\n"
		    << " .text          0x0000000000001000      0x200 " << libre
		    << "(udp.o)\n"
		    << "                0x0000000000001010                udp_local_get\n"
		    << " .text.udp_listen\n"
		    << "                0x0000000000002000       0x40 libzre.a(udp.c.o)\n"
		    << "                0x0000000000002000                udp_listen\n";
	}
	LinkMap lm = parse_map(path.string(), libre);
	std::filesystem::remove(path);

	auto v = replaced_members_linked(lm, replaced_);
	// udp.o is reported twice, once for the reason udp_send and once for defining udp_local_get.
	// udp_multicast_join and rtmp_amf_request belong to no replaced member, and udp_listen is
	// credited to the project's file.
	ASSERT_EQ(v.size(), 2u);
	EXPECT_NE(v[0].find("udp.o was linked (pulled in for udp_send)"),
		  std::string::npos);
	EXPECT_NE(v[1].find("udp.o was linked (defines udp_local_get)"),
		  std::string::npos);
	EXPECT_EQ(lm.defined_in["udp_listen"], "libzre.a(udp.c.o)");
}

} // namespace
