#!/usr/bin/perl
# Reads a table and walks index tags with Perl XBase, an xBase reader written
# elsewhere, so that the tests check the files against more than our own reading.
# Usage: xbase_read.pl TABLE [INDEX TAG:TYPE ...]   (TYPE C or N)
# Prints: HEADER, FIELD, ROW lines for the table; TAGS with the tag names found;
# per tag KEY lines in stored order and one SEEK line per key (first row found).
use strict;
use warnings;
use XBase;
use XBase::Index;

my ($dbf, $cdx, @tags) = @ARGV;
my $table = XBase->new(name => $dbf, ignorememo => 1) or die "table: " . XBase->errstr;
my @names = $table->field_names;
printf "HEADER records=%d\n", $table->last_record + 1;
for my $name (@names) {
    printf "FIELD %s %s %d %d\n", $name, $table->field_type($name),
        $table->field_length($name), $table->field_decimal($name);
}
for my $i (0 .. $table->last_record) {
    my ($deleted, @values) = $table->get_record($i, @names);
    die "row $i: " . $table->errstr unless defined $deleted;
    print "ROW ", $i + 1, " ", ($deleted ? "*" : "-"), " ",
        join("|", map { defined $_ ? $_ : "" } @values), "\n";
}
exit 0 unless defined $cdx;

my $directory = XBase::Index->new($cdx, type => "C") or die "index: " . XBase::Index->errstr;
print "TAGS ", join(",", $directory->tags), "\n";
for my $wanted (@tags) {
    my ($tag, $type) = split /:/, $wanted;
    my $index = XBase::Index->new($cdx, tag => $tag, type => $type)
        or die "tag $tag: " . XBase::Index->errstr;
    $index->prepare_select or die "tag $tag: " . $index->errstr;
    my @keys;
    while (my ($key, $row) = $index->fetch) {
        print "KEY $tag $row $key\n";
        push @keys, [$key, $row];
    }
    die "tag $tag: " . $index->errstr if $index->errstr;
    # Seeking goes down through the interior nodes, which a plain walk never reads.
    my %seen;
    for my $entry (@keys) {
        my $key = $entry->[0];
        next if $seen{$key}++;
        $index->prepare_select_eq($key);
        my ($found, $row) = $index->fetch;
        print "SEEK $tag ", (defined $row ? $row : 0), " ", (defined $found ? $found : ""), "\n";
    }
}
