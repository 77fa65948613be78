// The page of a booking page at /b/{key}: the booking component mounted on
// the page's own element, talking to this instance.
import "./bookingPage.css";
import { bookingKey, mountBooking } from "./bookingPage";

const main = document.getElementById("booking") ?? document.body;
void mountBooking(main, { key: bookingKey(location.pathname), origin: location.origin, hosted: true }).finally(() =>
  main.setAttribute("aria-busy", "false"),
);
