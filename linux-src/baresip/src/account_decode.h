/*
 * Accounts: the parameter decoders that the setters share with the
 * address text, so that a value set later is checked the same way.
 */
#ifndef ACCOUNT_DECODE_H
#define ACCOUNT_DECODE_H

struct account;
struct pl;

/* An outbound proxy URI, optionally in angle brackets, into slot ix. */
int account_outbound_decode(struct account *acc, const struct pl *v,
			    unsigned ix);

/* A codec list ("name[/srate[/channels]],..."); the list is replaced only
 * when the whole text is usable. */
int account_aucodecs_decode(struct account *acc, const struct pl *v);
int account_vidcodecs_decode(struct account *acc, const struct pl *v);

#endif
