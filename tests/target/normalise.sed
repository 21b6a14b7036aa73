# What changes from run to run in a guest's transcript: process ids and
# measured times (round trips, a test's duration, the ages of the last
# answer and failure in the status table). Everything else is compared as
# it is.
s/pid [0-9]+/pid N/g
s/time=[0-9]+ ms/time=N ms/g
s/, time [0-9]+ms$/, time Nms/
s|^rtt min/avg/max/mdev = .*|rtt min/avg/max/mdev = N/N/N/N ms|
s/ +[0-9]+\.[0-9] s ago/ (age)/g
s/ +[0-9]+ ms( \(age\))/ (rtt)\1/
s|^([0-9]+/[0-9]+ .* [0-9]+/[0-9]+/[0-9]+/[0-9]+) +[0-9]+ ms|\1 (rtt)|
