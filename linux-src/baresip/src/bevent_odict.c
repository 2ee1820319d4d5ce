/*
 * Dictionary form of an event, for applications that export events.
 */
#include <string.h>
#include "core.h"

/* Turns an event into dictionary entries that an application can export. bevent_odict_encode() is
   the entry point: it writes class, type, account and text itself, leaves the fields of a call to
   add_call(), and for an RTCP event lets add_rtcp_stats() attach a nested object. Results are
   OR-ed together, so zero means that every add succeeded, while a nonzero value may be a mix of
   several error codes. A failure does not undo earlier adds, so the caller may be left with a
   partly filled dictionary. */
static int pl_entry_add(struct odict *od, const char *key, const struct pl *pl)
{
	char *s = NULL;
	int err = pl_strdup(&s, pl);

	if (err)
		return err;

	err = odict_entry_add(od, key, ODICT_STRING, s);
	/* Needed on both outcomes: the temporary exists only to give the slice a terminating zero. */
	mem_deref(s);

	return err;
}

/* Classes without a name of their own become "other", so the "class" entry has a string for
   whatever value comes in. */
static const char *class_name(enum bevent_class ec)
{
	switch (ec) {
	case BEVENT_CLASS_UA:
		return "ua";
	case BEVENT_CLASS_CALL:
		return "call";
	case BEVENT_CLASS_APP:
		return "application";
	case BEVENT_CLASS_SIP:
		return "sip";
	default:
		return "other";
	}
}

/* remote takes precedence over local; with both false the result is the direction that combines
   the two sides. */
static const char *stream_dir_name(const struct stream *strm, bool remote,
				   bool local)
{
	const struct sdp_media *m = stream_sdpmedia(strm);

	/* Without SDP media or a remote address the stream counts as inactive, whichever direction was
	   asked for. */
	if (!m || !sa_isset(sdp_media_raddr(m), SA_ALL))
		return sdp_dir_name(SDP_INACTIVE);

	if (remote)
		return sdp_dir_name(sdp_media_rdir(m));
	if (local)
		return sdp_dir_name(sdp_media_ldir(m));

	return sdp_dir_name(sdp_media_dir(m));
}

static int add_rtcp_stats(struct odict *od_parent, const struct stream *strm)
{
	const struct rtcp_stats *rtcp = stream_rtcp_stats(strm);
	struct odict *od = NULL, *tx = NULL, *rx = NULL;
	int err = 0;

	/* Missing statistics are no error: the parent simply gets no "rtcp_stats" entry. */
	if (!rtcp)
		return 0;

	/* All three pointers start as NULL, so one check after the three allocations is enough and the
	   cleanup can release whatever was obtained. */
	err |= odict_alloc(&od, 8);
	err |= odict_alloc(&tx, 8);
	err |= odict_alloc(&rx, 8);
	if (err)
		goto out;

	/* ODICT_INT takes its value from a variable argument list as int64_t. The casts are required,
	   because a narrower argument would be read with the wrong size. */
	err |= odict_entry_add(tx, "sent", ODICT_INT, (int64_t)rtcp->tx.sent);
	err |= odict_entry_add(tx, "lost", ODICT_INT, (int64_t)rtcp->tx.lost);
	err |= odict_entry_add(tx, "jit", ODICT_INT, (int64_t)rtcp->tx.jit);
	err |= odict_entry_add(rx, "sent", ODICT_INT, (int64_t)rtcp->rx.sent);
	err |= odict_entry_add(rx, "lost", ODICT_INT, (int64_t)rtcp->rx.lost);
	err |= odict_entry_add(rx, "jit", ODICT_INT, (int64_t)rtcp->rx.jit);
	err |= odict_entry_add(od, "tx", ODICT_OBJECT, tx);
	err |= odict_entry_add(od, "rx", ODICT_OBJECT, rx);
	err |= odict_entry_add(od, "rtt", ODICT_INT, (int64_t)rtcp->rtt);
	err |= odict_entry_add(od_parent, "rtcp_stats", ODICT_OBJECT, od);

out:
	/* Reached on success too: the dictionaries hold their own references to nested objects, and
	   these calls drop only the local ones. */
	mem_deref(od);
	mem_deref(tx);
	mem_deref(rx);

	return err;
}

/* Contact URI, peer display name, diverter URI and user data appear only when the call has them.
   The peer URI, local URI and id are written regardless, with an empty string as fallback, so
   readers can rely on those keys. */
static int add_call(struct odict *od, const struct call *call)
{
	const struct stream *as = audio_strm(call_audio(call));
	const struct stream *vs = video_strm(call_video(call));
	int err = 0;

	err |= odict_entry_add(od, "direction", ODICT_STRING,
			       call_is_outgoing(call) ? "outgoing"
						      : "incoming");
	err |= odict_entry_add(
		od, "peeruri", ODICT_STRING,
		str_isset(call_peeruri(call)) ? call_peeruri(call) : "");
	if (call_contacturi(call))
		err |= odict_entry_add(od, "contacturi", ODICT_STRING,
				       call_contacturi(call));
	err |= odict_entry_add(
		od, "localuri", ODICT_STRING,
		str_isset(call_localuri(call)) ? call_localuri(call) : "");
	if (call_peername(call))
		err |= odict_entry_add(od, "peerdisplayname", ODICT_STRING,
				       call_peername(call));
	err |= odict_entry_add(od, "id", ODICT_STRING,
			       call_id(call) ? call_id(call) : "");
	err |= odict_entry_add(od, "remoteaudiodir", ODICT_STRING,
			       stream_dir_name(as, true, false));
	err |= odict_entry_add(od, "remotevideodir", ODICT_STRING,
			       stream_dir_name(vs, true, false));
	err |= odict_entry_add(od, "audiodir", ODICT_STRING,
			       stream_dir_name(as, false, false));
	err |= odict_entry_add(od, "videodir", ODICT_STRING,
			       stream_dir_name(vs, false, false));
	err |= odict_entry_add(od, "localaudiodir", ODICT_STRING,
			       stream_dir_name(as, false, true));
	err |= odict_entry_add(od, "localvideodir", ODICT_STRING,
			       stream_dir_name(vs, false, true));
	if (call_diverteruri(call))
		err |= odict_entry_add(od, "diverteruri", ODICT_STRING,
				       call_diverteruri(call));
	if (call_user_data(call))
		err |= odict_entry_add(od, "userdata", ODICT_STRING,
				       call_user_data(call));

	return err;
}

int bevent_odict_encode(struct odict *od, struct bevent *event)
{
	struct ua *ua;
	int err = 0;

	if (!od || !event)
		return EINVAL;

	err |= odict_entry_add(od, "class", ODICT_STRING,
			       class_name(bevent_get_class(event)));

	if (bevent_get_class(event) == BEVENT_CLASS_SIP &&
	    bevent_get_msg(event)) {
		const struct sip_msg *msg = bevent_get_msg(event);

		/* These values are slices of the message without a terminating zero, hence the detour
		   through pl_entry_add(). */
		err |= pl_entry_add(od, "contact", &msg->from.auri);
		err |= pl_entry_add(od, "display", &msg->from.dname);
		err |= pl_entry_add(od, "from", &msg->from.auri);
	}

	err |= odict_entry_add(od, "type", ODICT_STRING,
			       bevent_str(bevent_get_value(event)));

	ua = bevent_get_ua(event);
	if (ua) {
		err |= odict_entry_add(od, "accountaor", ODICT_STRING,
				       account_aor(ua_account(ua)));
		err |= odict_entry_add(od, "cuser", ODICT_STRING,
				       ua_local_cuser(ua));
	}

	if (bevent_get_class(event) == BEVENT_CLASS_CALL &&
	    bevent_get_call(event))
		err |= add_call(od, bevent_get_call(event));

	if (str_isset(bevent_get_text(event)))
		err |= odict_entry_add(od, "param", ODICT_STRING,
				       bevent_get_text(event));

	if (bevent_get_value(event) == BEVENT_CALL_RTCP &&
	    bevent_get_class(event) == BEVENT_CLASS_CALL &&
	    bevent_get_call(event)) {
		const struct stream *strm = NULL;

		/* The event text names the stream, in any letter case. Any other text leaves strm NULL and
		   adds no statistics. */
		if (!str_casecmp(bevent_get_text(event), "audio"))
			strm = audio_strm(call_audio(bevent_get_call(event)));
		else if (!str_casecmp(bevent_get_text(event), "video"))
			strm = video_strm(call_video(bevent_get_call(event)));

		if (strm)
			err |= add_rtcp_stats(od, strm);
	}

	return err;
}

/* The arguments are checked first, so a missing one gives EINVAL rather than ENOTSUP; od_parent is
   not touched in either case. */
int event_add_au_jb_stat(struct odict *od_parent, const struct call *call)
{
	if (!od_parent || !call)
		return EINVAL;

	/* The jitter buffer of this build orders and counts packets but
	 * measures no delay, and nothing in this system asks for one:
	 * ENOTSUP says so rather than adding a guessed figure. */
	return ENOTSUP;
}
