/*
 * Tries one non-blocking MP3 source login on local port 18777 and prints libshout's result code,
 * error text and errno.
 */
#include <shout/shout.h>
#include <stdio.h>
#include <unistd.h>
/* argv[1] is the mount, argv[2] the password; a non-blocking shout_open can return BUSY with the
   login still pending, hence the 10 ms polling until another code comes. */
int main(int argc,char**argv){ shout_init(); shout_t*s=shout_new();
shout_set_host(s,"127.0.0.1"); shout_set_port(s,18777); shout_set_mount(s,argv[1]); shout_set_user(s,"source"); shout_set_password(s,argv[2]);
shout_set_format(s,SHOUT_FORMAT_MP3); shout_set_protocol(s,SHOUT_PROTOCOL_HTTP); shout_set_tls(s,SHOUT_TLS_DISABLED);
shout_set_nonblocking(s,1);
int r=shout_open(s); while(r==SHOUTERR_BUSY||r==SHOUTERR_RETRY){usleep(10000); r=shout_get_connected(s);}
printf("%d %s %d\n",r,shout_get_error(s),shout_get_errno(s)); return 0;}
